#include "zembrel/hooks/observe.hpp"

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <iostream>

#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/hooks/gui_notify.hpp"
#include "zembrel/hooks/hook_input.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/json_values.hpp"

namespace zembrel::hooks::observe {

namespace {

using Json = nlohmann::ordered_json;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The "prompt" text of the hook's payload; none when it carries none.
std::optional<std::string_view> prompt_of(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    const auto text = payload.find("prompt");
    if (text == payload.end() || !text->is_string()) return std::nullopt;
    return text->get_ref<const std::string&>();
}

int run() {
    if (!in_workspace_pane()) return 0;
    const Json payload = read_hook_input().value_or(Json::object());
    // The peer hears of the event even from a pane whose workspace this tool does not know.
    gui_notify::notify("hook.observe", payload);

    const std::string role = environment(backends::common::ENV_ROLE);
    const std::string root = backends::common::pane_state_root().value_or("");
    const char* instance_value = std::getenv(backends::common::ENV_INSTANCE);
    const state::Instance instance = instance_value == nullptr ? std::nullopt : state::Instance(instance_value);
    if (role.empty() || root.empty()) return 0;
    // A name that would leave the state directory addresses no session.
    if (instance && !instance->empty() && !state::is_valid_instance(*instance)) return 0;

    std::optional<std::string> event;
    if (payload.is_object()) {
        const auto name = payload.find("hook_event_name");
        if (name != payload.end() && !json_values::is_empty(*name)) event = json_values::py_str(*name);
    }

    int status = 0;
    try {
        state::journal::append_event_checked(root, instance, {.role = role, .event = "observe", .detail = event});
    } catch (const std::exception& error) {
        std::cerr << "zembrel-observe: could not journal the event: " << error.what() << std::endl;
        status = 1;
    }
    // The watchdog relies on the turn state more than on the journal: record it regardless.
    if (event) _record_turn(root, instance, role, *event, prompt_of(payload));
    return status;
}

}  // namespace

void _record_turn(std::string_view root, const state::Instance& instance, std::string_view role,
                  std::string_view event, const std::optional<std::string_view>& prompt) {
    try {
        // The turn file is named after the role: only a known role may name one.
        if (!state::is_canonical_role(role)) return;
        const std::optional<std::string> verdict = agents::get_agent()->turn_verdict(event);
        if (!verdict) return;
        // The prompt first: a send that sees the turn start looks for its text at once.
        if (*verdict == "busy") state::panestate::record_prompt(root, instance, role, prompt);
        state::panestate::record(root, instance,
                                 {.role = std::string(role), .verdict = *verdict, .detail = std::string(event)});
    } catch (const std::exception&) {
        // No adapter (an unknown ZEMBREL_AGENT) or no verdict: no turn state, as for any event
        // the adapter does not map.
    }
}

int main(const std::vector<std::string>&) {
    try {
        return run();
    } catch (const std::exception& error) {
        std::cerr << "zembrel-observe: " << error.what() << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "zembrel-observe: unexpected error" << std::endl;
        return 1;
    }
}

}  // namespace zembrel::hooks::observe
