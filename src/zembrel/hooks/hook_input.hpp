// The hook input every agent hands its hook commands: one JSON document on standard input.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace zembrel::hooks {

// The whole of `fd` parsed as one JSON document; none when it cannot be read, is empty, or is
// not JSON (a hook then lets the agent go on). Never throws.
std::optional<nlohmann::ordered_json> read_hook_input(int fd = 0);

}  // namespace zembrel::hooks
