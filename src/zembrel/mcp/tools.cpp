/*
 * Starts the two tool calls and hands back either a finished text or a loop to advance. A dispatch
 * checks the role, records size and tier, sends the plan line and then starts the worker; a follow
 * looks for a running worker in the saved state. Both build their loop through the same helper, so
 * streaming is set up alike whichever call began it. Failures while starting the worker are logged
 * in detail and reach the client as one fixed text.
 */
#include "zembrel/mcp/tools.hpp"

#include <algorithm>

#include "zembrel/agents/registry.hpp"
#include "zembrel/backends/hub/backend.hpp"
#include "zembrel/backends/selection/selection.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/handoff/planline.hpp"
#include "zembrel/headless/manager.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/mcp/logger.hpp"
#include "zembrel/mcp/tier.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/journal_fold.hpp"
#include "zembrel/state/markers.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::mcp {

namespace {

// The context's factory wins when it is set. Each call makes a new backend owned by the caller, so
// a helper that needs one does not share the instance of start_dispatch.
std::unique_ptr<backends::TerminalBackend> make_backend(const ToolContext& context) {
    return context.get_backend ? context.get_backend() : backends::get_backend();
}

// The clock reading is handed on from the caller rather than taken here, so the loop counts from
// the start of the tool call.
std::unique_ptr<StreamLoop> follow_chain(const ToolContext& context, const std::string& role, double now) {
    return std::make_unique<StreamLoop>(StreamArgs{.root = context.root,
                                                   .instance = context.instance,
                                                   .pid = context.pid,
                                                   .initial_role = role,
                                                   .report_progress = context.report_progress,
                                                   .lock_clock = context.lock_clock},
                                        now);
}

// A role the workspace has: one of the pipeline's roles, or a pane of the workspace's template.
// Anything else would become worker files named after whatever the client sent.
bool is_known_role(backends::TerminalBackend& backend, const ToolContext& context, const std::string& role) {
    // The name test comes first, so a name it rejects never reaches the template lookup. The
    // pipeline's own roles are then accepted without asking the backend at all.
    if (!headless::is_worker_role_name(role)) return false;
    if (std::find(state::CANONICAL_ROLES.begin(), state::CANONICAL_ROLES.end(), role) != state::CANONICAL_ROLES.end()) {
        return true;
    }
    // Reached for roles outside the pipeline. If the template cannot be found or read, the role
    // counts as unknown and the dispatch is refused, rather than started on a guess.
    try {
        const std::optional<std::string> name =
            backend.get_template_name({.marker = context.root, .instance = context.instance});
        if (!name || name->empty()) return false;
        const config::Template found = config::get_template(*name);
        return std::any_of(found.panes.begin(), found.panes.end(),
                           [&](const config::PaneConfig& pane) { return pane.role == role; });
    } catch (const std::exception& error) {
        logger().warning_with_traceback("hub: could not read the workspace's template", error);
        return false;
    }
}

}  // namespace

std::string start_failure_text(const std::string& role) {
    return "[hub] dispatch failed to start '" + role + "' - see server logs";
}

// Gathers the two facts a tier decision may weigh. The bounce count belongs to the current run
// alone, so without a run id it stays 0 and the journal is not read. The artifact flag is worked
// out from the prompt separately, so a failed journal read does not lose it.
tiers::Evidence _dispatch_evidence(const ToolContext& context, const std::string& prompt) {
    int bounces = 0;
    try {
        const std::optional<std::string> run_id =
            make_backend(context)->get_run_id({.marker = context.root, .instance = context.instance});
        if (run_id && !run_id->empty()) {
            bounces = state::journal::run_state(state::journal::read_journal(context.root, context.instance), *run_id)
                          .bounces;
        }
    } catch (const std::exception& error) {
        logger().warning_with_traceback("hub: could not read the item's bounce count", error);
    }
    return {.bounces = bounces, .artifact = !state::named_artifacts(context.root, prompt).empty()};
}

// The progress callback is called inside the try as well, so an exception from the client's side
// of the report is logged like a composing error and the dispatch goes on.
void _report_plan_line(const ToolContext& context, const std::string& role, const std::string& prompt) {
    try {
        const std::string text = handoff::planline::compose({.root = context.root,
                                                             .instance = context.instance,
                                                             .dispatch_role = role,
                                                             .agent = std::string(agents::get_agent()->name()),
                                                             .label = prompt});
        context.report_progress(text);
    } catch (const std::exception& error) {
        logger().warning_with_traceback(pyfmt::format("hub: failed to render plan line for '%s' (non-fatal)", {role}),
                                        error);
    }
}

// The worker state is keyed by a plain string, so an absent instance is looked up as "". Lines are
// joined by a line feed with none after the last: two workers give "a\nb".
std::string _status_snapshot(const std::string& root, const std::optional<std::string>& instance) {
    headless::HeadlessWorkerManager manager;
    const std::string inst = instance.value_or("");
    const std::vector<std::string> roles = manager.known_roles(root, inst);
    if (roles.empty()) return "No headless workers found for this workspace yet.";
    std::string text;
    for (const std::string& role : roles) {
        if (!text.empty()) text += '\n';
        text += manager.status_line({.root = root, .instance = inst, .role = role});
    }
    return text;
}

// The order matters: the role check precedes the writes, so an unknown role leaves no size, tier
// or plan line behind. Size and tier come before the worker start so that they are in place when
// the worker begins. A start that fails later does not undo them.
ToolStart start_dispatch(const ToolContext& context, const DispatchArgs& args, double now) {
    std::unique_ptr<backends::TerminalBackend> backend = make_backend(context);
    if (!is_known_role(*backend, context, args.role)) {
        logger().warning(pyfmt::format("hub: dispatch failed to start role '%s' (non-fatal)", {args.role}) +
                         "\nInvalidValue: " + pyfmt::repr(args.role) + " is no role of this workspace");
        return {.result = start_failure_text(args.role)};
    }
    apply_dispatch_size(context.root, context.instance, args.size);
    const auto given = [](const std::optional<std::string>& value) { return value && !value->empty(); };
    std::optional<tiers::Evidence> evidence;
    // Collecting evidence reads the run id and the journal, so it is done just when a tier, model
    // or effort was really given. An empty string counts as not given, and a reason alone does not
    // trigger it.
    if (given(args.tier) || given(args.model) || given(args.effort)) evidence = _dispatch_evidence(context, args.prompt);
    apply_dispatch_tier(context.root, context.instance, args.role,
                        {.tier = args.tier, .model = args.model, .effort = args.effort, .why = args.why, .evidence = evidence});
    _report_plan_line(context, args.role, args.prompt);
    try {
        // Only the hub backend can run headless workers. Another backend makes the cast null, and
        // the exception thrown for it is caught just below, so it ends in the same failure text as
        // a worker that would not start.
        auto* hub = dynamic_cast<backends::hub::HubBackend*>(backend.get());
        if (hub == nullptr) {
            throw InvalidValue("the " + std::string(backend->backend_name().value_or("selected")) +
                               " backend has no headless workers (not a hub workspace)");
        }
        hub->dispatch_worker(context.root, context.instance, args.role, args.prompt);
    } catch (const std::exception& error) {
        logger().warning_with_traceback(pyfmt::format("hub: dispatch failed to start role '%s' (non-fatal)", {args.role}),
                                        error);
        return {.result = start_failure_text(args.role)};
    }
    // Reached only once dispatch_worker has returned without throwing; the loop begins with the
    // dispatched role.
    return {.loop = follow_chain(context, args.role, now)};
}

// A named role is followed only while its own state says "running". If it has stopped, the answer
// is the snapshot, even when another role is running; the search among the known roles is for
// calls that name none.
ToolStart start_follow(const ToolContext& context, const std::optional<std::string>& role, double now) {
    const std::string inst = context.instance.value_or("");
    std::optional<std::string> live;
    if (role && !role->empty()) {
        if (headless::load_state(context.root, inst, *role).status == "running") live = role;
    } else {
        headless::HeadlessWorkerManager manager;
        live = headless::_pick_running_role(context.root, inst, manager.known_roles(context.root, inst));
    }
    if (!live) return {.result = _status_snapshot(context.root, context.instance)};
    return {.loop = follow_chain(context, *live, now)};
}

}  // namespace zembrel::mcp
