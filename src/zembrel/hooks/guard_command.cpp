// The `zembrel-guard` process: the agents' PreToolUse hook.
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <iostream>

#include "zembrel/hooks/guard.hpp"
#include "zembrel/hooks/gui_notify.hpp"
#include "zembrel/hooks/hook_input.hpp"

namespace zembrel::hooks::guard {

namespace {

int run() {
    if (!in_workspace_pane()) return 0;
    const std::optional<Json> payload = read_hook_input();
    const char* role_value = std::getenv("ZEMBREL_ROLE");
    const std::optional<std::string> role =
        role_value == nullptr ? std::nullopt : std::optional<std::string>(role_value);
    const Where where = Where::from_environment();
    // Input that cannot be read or parsed lets the tool use proceed: nothing is recorded or sent.
    if (!payload) return 0;
    const std::optional<std::string> reason = decide(*payload, role, where, std::cerr);
    // The peer sees every tool use that got this far, allowed or denied; never the reason.
    gui_notify::notify("hook.preToolUse", *payload);
    if (!reason) return 0;
    return _resolve_agent()->emit_denial(*reason, std::cout, std::cerr);
}

}  // namespace

int main(const std::vector<std::string>&) {
    try {
        return run();
    } catch (const std::exception& error) {
        // Every agent reads this status as "go on": the hook fails open.
        std::cerr << "zembrel-guard: " << error.what() << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "zembrel-guard: unexpected error" << std::endl;
        return 1;
    }
}

}  // namespace zembrel::hooks::guard
