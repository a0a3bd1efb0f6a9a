// One entry of a hook event as the Claude and Codex settings files hold it:
// {"hooks": [{"type": "command", "command": ...}, ...]}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zembrel::testing {

inline nlohmann::ordered_json hook_entry(const std::vector<std::string>& commands) {
    nlohmann::ordered_json hooks = nlohmann::ordered_json::array();
    for (const std::string& command : commands) hooks.push_back({{"type", "command"}, {"command", command}});
    return {{"hooks", hooks}};
}

}  // namespace zembrel::testing
