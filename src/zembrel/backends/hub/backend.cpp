// The hub's frame: construction, run, the workspace build with the hubified entry pane, and the
// operations forwarded unchanged to the inner backend.
#include "zembrel/backends/hub/backend.hpp"

#include <algorithm>

#include "zembrel/agents/registry.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::backends::hub {

// The logger is built on the first call and shared by later ones, which avoids depending on the
// initialization order of globals in other source files.
const log::Logger& logger() {
    static const log::Logger instance("zembrel.backends.hub");
    return instance;
}

HubBackend::HubBackend(std::unique_ptr<TerminalBackend> inner, HubOptions options)
    : inner_(std::move(inner)), options_(std::move(options)), workers_(clock()) {}

// An inner backend without a name gives an empty string, which _hub_env_prefix then exports as it
// is.
std::string HubBackend::inner_name() const {
    const std::optional<std::string_view> name = inner_->backend_name();
    return name ? std::string(*name) : std::string();
}

// The backend handed to the callback is ignored in favour of *this. entrypoint is captured by
// reference, so the inner backend has to call back before its run returns.
void HubBackend::run(const Entrypoint& entrypoint) {
    // The inner backend checks its own prerequisites; the entry gets the hub, so every later
    // operation goes through it.
    inner_->run([this, &entrypoint](TerminalBackend&) { entrypoint(*this); });
}

void HubBackend::run_in_workspace(const Entrypoint& entrypoint) {
    inner_->run_in_workspace([this, &entrypoint](TerminalBackend&) { entrypoint(*this); });
}

std::string HubBackend::_hub_env_prefix(const std::map<std::string, std::string>& extra_env) const {
    std::string prefix = "export ZEMBREL_TERMINAL=hub && export ZEMBREL_HUB_BACKEND=" + inner_name() + " && ";
    // Only the values are quoted, so keys must be valid shell variable names. An entry A with the
    // value "x y" adds export A='x y' && to the prefix. These exports follow the two fixed ones,
    // so an entry with the same key would override them.
    for (const auto& [key, value] : extra_env) prefix += "export " + key + "=" + shlex::quote(value) + " && ";
    return prefix;
}

config::PaneConfig HubBackend::_hubify_entry_pane(const config::PaneConfig& pane, const std::string& root,
                                                  const std::optional<std::string>& instance) const {
    const std::unique_ptr<agents::Agent> agent = agents::get_agent(pane.agent);
    const agents::HubEntryLaunch additions = agent->hub_entry_launch(root, instance);
    // The agent's flags go behind the command and the exports in front of it, joined by &&, so the
    // agent starts with the variables already set and only if the exports succeeded.
    const std::string command = additions.flags.empty() ? pane.command : pane.command + " " + additions.flags;
    return {.role = pane.role, .command = _hub_env_prefix(additions.environment) + command, .agent = pane.agent,
            .tools = pane.tools};
}

// Builds the workspace through the inner backend with the entry pane alone: from a template with
// panes chief, a and b and entry role chief, the inner backend sees just chief, with its command
// rewritten by _hubify_entry_pane. The two checks on live progress only log warnings, and the
// build goes on after either.
WindowPtr HubBackend::build_workspace(const BuildWorkspaceArgs& args) {
    const config::Template& given = args.template_;
    const auto entry = std::find_if(given.panes.begin(), given.panes.end(),
                                    [&](const config::PaneConfig& pane) { return pane.role == given.entry_role; });
    // This is checked before anything is built, and the code below dereferences `entry`.
    if (entry == given.panes.end()) {
        throw InvalidValue("Template's entry_role '" + given.entry_role + "' is not one of its panes' roles");
    }
    const std::unique_ptr<agents::Agent> agent = agents::get_agent(entry->agent);
    if (!agent->capabilities().inline_progress) {
        logger().warning("hub: entry agent '" + std::string(agent->name()) +
                         "' has no inline-progress channel (R4) - headless activity will surface only as typed "
                         "digests in chief's pane, not live.");
    } else if (options_.verify_server) {
        // The detail text is used only in the warning for a failed probe.
        const auto [ok, detail] = options_.verify_server(10.0);
        if (!ok) {
            logger().warning("hub: zembrel's MCP server did not start (" + detail +
                             ") - chief won't have dispatch()/follow(), so headless activity will surface only as "
                             "typed digests. Run 'zembrel doctor'.");
        }
    }
    // The instance does not exist yet: the inner backend makes it during its build.
    const config::Template entry_template{.layout = given.layout,
                                          .panes = {_hubify_entry_pane(*entry, args.root, std::nullopt)},
                                          .entry_role = given.entry_role,
                                          .agent = given.agent,
                                          .isolate = given.isolate,
                                          .mode = given.mode};
    // lazy is set to true whatever the caller asked for, while the other arguments pass through,
    // apart from the reduced template.
    return inner_->build_workspace({.marker = args.marker,
                                    .root = args.root,
                                    .template_name = args.template_name,
                                    .template_ = entry_template,
                                    .auto_handoff = args.auto_handoff,
                                    .lazy = true,
                                    .think = args.think,
                                    .saver = args.saver,
                                    .max_items = args.max_items});
}

// The hub keeps no copy of these settings: reads and writes both reach the inner backend, so a
// value set through either one is seen by both.
bool HubBackend::get_auto_handoff(const WorkspaceRef& workspace) { return inner_->get_auto_handoff(workspace); }
bool HubBackend::get_lazy(const WorkspaceRef& workspace) { return inner_->get_lazy(workspace); }
std::optional<std::string> HubBackend::get_template_name(const WorkspaceRef& workspace) {
    return inner_->get_template_name(workspace);
}
RunDoc HubBackend::get_run_doc(const WorkspaceRef& workspace) { return inner_->get_run_doc(workspace); }
void HubBackend::set_run_doc(const WorkspaceRef& workspace, const std::optional<std::string>& doc, double started_at) {
    inner_->set_run_doc(workspace, doc, started_at);
}
std::optional<std::string> HubBackend::get_run_id(const WorkspaceRef& workspace) { return inner_->get_run_id(workspace); }
void HubBackend::set_run_id(const WorkspaceRef& workspace, const std::string& run_id) {
    inner_->set_run_id(workspace, run_id);
}
// notify has a default body in the base class, so without this override the inner backend's own
// version would be bypassed with no compile error.
void HubBackend::notify(const NotifyArgs& args) { inner_->notify(args); }

}  // namespace zembrel::backends::hub
