/*
 * Decides, just before a prompt is typed, whether the destination's agent must be restarted to run
 * at the model and effort its template command now asks for. The checks run in a fixed order:
 * those that make a restart impossible or pointless return without a journal entry, and once a
 * real difference is found each outcome is journaled. The journal is also an input, since the
 * order of its past events tells whether the pane still holds a conversation. A separate helper
 * names a role's tier for the journal.
 */
#include "zembrel/handoff/relaunch.hpp"

#include "zembrel/agents/registry.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/config/tiers.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/tiers/session.hpp"

namespace zembrel::handoff {

namespace {

// Forms the tail of the journal detail: "opus-4" and "high" give "opus-4/high", and one alone
// stands without a slash. An empty string counts as absent, and with neither the detail ends at
// its colon.
std::string tune_text(const std::optional<std::string>& model, const std::optional<std::string>& effort) {
    const bool has_model = model && !model->empty();
    const bool has_effort = effort && !effort->empty();
    if (has_model && has_effort) return *model + "/" + *effort;
    if (has_model) return *model;
    if (has_effort) return *effort;
    return "";
}

}  // namespace

// type_prompt calls this after retune_destination, while it holds the pane. A retune that
// succeeded has already stored its tune, so the comparison here sees the new values and can find
// nothing left to do.
void _relaunch_for_tier(const Context& ctx, const RelaunchTarget& target) {
    const std::unique_ptr<agents::Agent> agent = agents::get_agent(target.agent);
    if (!state::saver_active(ctx.root, ctx.instance)) return;
    const std::optional<std::string> exit_text = agent->exit_text();
    if (!exit_text || exit_text->empty()) return;
    if (!agent->capabilities().turn_lifecycle) return;
    const tiers::SessionRef session{.root = ctx.root, .instance = ctx.instance};
    std::optional<config::Template> template_;
    try {
        // Thrown to share the handling of a name that does not resolve: both end in a debug line
        // and the hand-off goes on without a restart. Other kinds of error leave the function.
        if (!target.template_name) throw LookupFailure("no template name");
        template_ = config::get_template(*target.template_name, &session);
    } catch (const LookupFailure&) {
        logger().debug(pyfmt::format("No resolvable template '%s' - not relaunching", {target.template_name}));
        return;
    } catch (const InvalidValue&) {
        logger().debug(pyfmt::format("No resolvable template '%s' - not relaunching", {target.template_name}));
        return;
    }
    // Points into template_'s own list of panes, so template_ must stay alive and unchanged while
    // it is used. The first pane with the role wins.
    const config::PaneConfig* pane = nullptr;
    for (const config::PaneConfig& candidate : template_->panes) {
        if (candidate.role == target.destination_role) {
            pane = &candidate;
            break;
        }
    }
    if (pane == nullptr) return;
    const auto [model, effort] = config::command_tune(pane->command);
    const tiers::PaneTune running = tiers::read_pane_tune(session, target.destination_role);
    // Without a recorded tune there is nothing to compare the command with, so the agent is left
    // running as it is.
    if (running.empty()) return;
    if (tiers::is_noop_retune(running, model, effort)) return;
    const std::string tune = tune_text(model, effort);
    const auto journal = [&](const std::string& detail) {
        state::journal::append_event(ctx.root, ctx.instance,
                                     {.role = target.destination_role, .event = "relaunch", .detail = detail}, ctx.clock);
    };
    // Tested before the turn state, so a pane that is both used and busy is journaled as
    // "skipped:context". A restart here would lose the conversation.
    if (!_pane_is_pristine(ctx.root, ctx.instance, target.destination_role)) {
        journal("skipped:context:" + tune);
        return;
    }
    const state::panestate::PaneState turn =
        state::panestate::read(ctx.root, ctx.instance, {.role = target.destination_role, .now = ctx.clock.wall()});
    // Only "busy" stops a restart; any other verdict lets it go ahead. retune_destination is
    // stricter and goes on only when the verdict is "idle".
    if (turn.verdict == "busy") {
        journal("skipped:busy:" + tune);
        return;
    }
    const bool relaunched = ctx.backend.relaunch_role(target.destination_role, target.destination,
                                                      {.marker = ctx.root,
                                                       .instance = ctx.instance_text(),
                                                       .root = ctx.root,
                                                       .template_ = *template_,
                                                       .agent = target.agent});
    journal(std::string(relaunched ? "relaunched" : "failed") + ":" + tune);
}

// Compares positions in the journal, not timestamps; -1 means the event was not found. A handoff
// at 3 and a clear at 5 give true, a clear at 3 and a handoff at 5 give false, and no handoff
// gives true with or without a clear. The hand-off in progress does not count against itself,
// because its event is written only after delivery.
bool _pane_is_pristine(std::string_view root, const state::Instance& instance, std::string_view role) {
    const std::vector<state::journal::Entry> entries = state::journal::read_journal(root, instance);
    long last_clear = -1;
    long last_handoff = -1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].role != role) continue;
        if (entries[i].event == "cleared") last_clear = static_cast<long>(i);
        if (entries[i].event == "handoff") last_handoff = static_cast<long>(i);
    }
    return last_handoff == -1 || last_handoff < last_clear;
}

std::string _resolved_tier_label(std::string_view root, const state::Instance& instance, const std::string& role,
                                 const backends::AgentName& agent) {
    // The default agent's lookup is inside the try as well. This runs while a delivered hand-off
    // is being recorded: an error escaping here would stop the record, and unless it were an
    // OsError it would also skip marking the marker as handed off.
    try {
        const std::string name = agent && !agent->empty() ? *agent : std::string(agents::get_agent()->name());
        return config::resolved_tier(role, name, {.root = std::string(root), .instance = instance});
    } catch (const std::exception& error) {
        logger().warning_with_traceback(pyfmt::format("Could not resolve tier for '%s' to journal it", {role}), error);
        return "unknown";
    }
}

}  // namespace zembrel::handoff
