// Worker dispatch and control: a prompt for a headless role becomes work for its worker, an
// interrupt terminates the worker, a new session drops the worker's conversation. Calls with the
// entry role's own pane go to the inner backend unchanged.
#include <cstdint>
#include <cstdlib>

#include "zembrel/agents/registry.hpp"
#include "zembrel/backends/hub/backend.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/headless/pane.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::hub {

namespace {

// ZEMBREL_MAX_ITEMS of this process (a decimal number, blanks around allowed), else the default.
// A value that is set but no number fails: nothing is sent with a limit nobody meant.
int max_items_from_env() {
    const char* value = std::getenv("ZEMBREL_MAX_ITEMS");
    if (value == nullptr) return DEFAULT_MAX_ITEMS;
    const std::optional<long long> parsed = pyfmt::parse_int(value);
    if (!parsed || *parsed < INT32_MIN || *parsed > INT32_MAX) {
        throw InvalidValue("invalid literal for int() with base 10: " + pyfmt::repr(std::string(value)));
    }
    return static_cast<int>(*parsed);
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    return text && !text->empty() ? text : std::nullopt;
}

}  // namespace

headless::LaunchArgs HubBackend::launch_args(const std::string& root, const std::optional<std::string>& instance,
                                             const std::string& role, const AgentName& agent) {
    const auto [pane, isolate] = _pane_config(root, instance, role);
    std::string agent_name;
    if (const auto chosen = non_empty(agent)) {
        agent_name = *chosen;
    } else if (const auto configured = non_empty(pane.agent)) {
        agent_name = *configured;
    } else {
        agent_name = std::string(agents::get_agent()->name());
    }
    const int max_items = max_items_from_env();
    return {.base_command = pane.command,
            .agent_name = agent_name,
            .think = state::think_active(root, instance),
            .saver = state::saver_active(root, instance),
            .max_items = max_items,
            .hub_backend_name = inner_name(),
            .tools = pane.tools,
            // As for panes: isolated only when the template and the launch isolation setting agree.
            .isolate = isolate && config::load_launch_isolate()};
}

bool HubBackend::send_role_prompt(const std::string& role, const PanePtr& pane, const SendRolePromptArgs& args) {
    const headless::HeadlessPane* headless_pane = headless::as_headless(pane);
    if (!headless_pane) return inner_->send_role_prompt(role, pane, args);
    const std::optional<std::string> instance =
        headless_pane->instance.empty() ? std::nullopt : std::optional(headless_pane->instance);
    const headless::LaunchArgs launch = launch_args(headless_pane->root, instance, role, args.agent);
    workers_.send({.root = headless_pane->root, .instance = headless_pane->instance, .role = role}, args.text, launch);
    // The worker was handed the text itself, no input box between: it has left for good.
    if (args.seen_leaving != nullptr) *args.seen_leaving = true;
    return true;
}

headless::WorkerState HubBackend::dispatch_worker(const std::string& root, const std::optional<std::string>& instance,
                                                  const std::string& role, const std::string& text) {
    const headless::LaunchArgs launch = launch_args(root, instance, role, std::nullopt);
    return workers_.send({.root = root, .instance = instance.value_or(""), .role = role}, text, launch).first;
}

bool HubBackend::interrupt_pane(const PanePtr& pane, const AgentName& agent) {
    const headless::HeadlessPane* headless_pane = headless::as_headless(pane);
    if (!headless_pane) return inner_->interrupt_pane(pane, agent);
    return workers_.terminate({.root = headless_pane->root, .instance = headless_pane->instance, .role = headless_pane->role},
                              "cancelled");
}

bool HubBackend::send_new(const PanePtr& pane, const AgentName& agent) {
    const headless::HeadlessPane* headless_pane = headless::as_headless(pane);
    if (!headless_pane) return inner_->send_new(pane, agent);
    return workers_.drop_session(
        {.root = headless_pane->root, .instance = headless_pane->instance, .role = headless_pane->role});
}

}  // namespace zembrel::backends::hub
