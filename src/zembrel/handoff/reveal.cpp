/*
 * Opens a pane for a role that has none, so that a hand-off or the run-complete notice has
 * somewhere to go. It first settles whether the role may be opened at all, then takes its turn
 * among competing processes, and only then looks for a live pane to split. Null means there is no
 * pane to type into: _deliver_handoff reports that as undelivered, while _notify_chief drops its
 * notice.
 */
#include "zembrel/handoff/reveal.hpp"

#include "zembrel/backends/common/reveal_turn.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/tiers/tiers.hpp"

namespace zembrel::handoff {

backends::PanePtr _reveal_destination(const Context& ctx, const std::string& role, const std::string& destination_role,
                                      const std::optional<std::string>& template_name) {
    // The template says what to launch in the pane, so without its name there is nothing to open.
    if (!template_name) {
        logger().warning(pyfmt::format(
            "Cannot reveal '%s' for workspace '%s' (instance '%s'): no workspace state found, so the destination "
            "pane can't be launched - the handoff is being skipped. This usually means the backend's workspace "
            "state couldn't be located for this root.",
            {destination_role, ctx.root, ctx.instance}));
        return nullptr;
    }
    const tiers::SessionRef session{.root = ctx.root, .instance = ctx.instance};
    const config::Template template_ = config::get_template(*template_name, &session);
    bool in_template = false;
    for (const config::PaneConfig& pane : template_.panes) in_template = in_template || pane.role == destination_role;
    // A canonical role may be opened even when the template does not list it; any other unlisted
    // role stops here, before the lock is tried.
    if (!in_template && !state::is_canonical_role(destination_role)) return nullptr;
    // Another process (a message, another role's hand-off) may be opening the pane, or have opened
    // it since this one looked: opened only if still missing under the role's reveal lock.
    const backends::common::RevealTurn turn =
        backends::common::take_reveal_turn(ctx.backend, ctx.root, ctx.instance, destination_role, logger(), ctx.clock);
    if (!turn.to_open()) return turn.pane;
    // The warning is only for a pane the template promised. A canonical role outside the template
    // was not expected to have one, and in a lazy workspace a missing pane is normal.
    if (in_template) {
        if (!ctx.backend.get_lazy(ctx.workspace())) {
            logger().warning(pyfmt::format(
                "Workspace '%s' (instance '%s') is not lazy, yet has no '%s' pane - its build did not complete. "
                "Opening the pane now so the handoff from '%s' can land.",
                {ctx.root, ctx.instance, destination_role, role}));
            notify(ctx, "zembrel: reopened missing " + destination_role + " pane",
                   "Workspace " + ctx.root + " was built with every pane up front, but '" + destination_role +
                       "' was gone - the build did not complete. It has been reopened so the run can continue. "
                       "Worth rebuilding the workspace if other panes are missing too.");
        }
    }
    // Looked up only once this process is the one to open the pane. The role is the caller's: the
    // one handing off, or the finishing role when the chief's pane is opened for a run-complete
    // notice.
    const backends::PanePtr source =
        ctx.backend.find_role_pane({.marker = ctx.root, .role = role, .instance = ctx.instance});
    if (!source) return nullptr;
    return ctx.backend.reveal_role({.marker = ctx.root,
                                    .instance = ctx.instance_text(),
                                    .root = ctx.root,
                                    .template_ = template_,
                                    .role = destination_role,
                                    .source = source});
}

}  // namespace zembrel::handoff
