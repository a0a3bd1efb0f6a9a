/*
 * Settles what a dispatch asks for in size and tier before its worker starts. Both entry points
 * first ask whether a saver session is active: if so, the size or tier is stored for the session,
 * otherwise the request is only noted. The resulting note goes both to the journal, through one
 * shared helper, and back to the caller. Exceptions end here as a logged warning and an empty
 * string, so the caller can carry on with the dispatch.
 */
#include "zembrel/mcp/tier.hpp"

#include "zembrel/agents/registry.hpp"
#include "zembrel/config/tiers.hpp"
#include "zembrel/mcp/logger.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/tiers/budget.hpp"
#include "zembrel/tiers/session.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::mcp {

namespace {

void journal_tier(const std::string& root, const std::optional<std::string>& instance, const std::string& role,
                  const std::string& detail) {
    state::journal::append_event_checked(root, instance, {.role = role, .event = "tier", .detail = detail});
}

}  // namespace

std::string apply_dispatch_size(const std::string& root, const std::optional<std::string>& instance,
                                const std::optional<std::string>& size) {
    if (!size) return "";
    try {
        std::string note;
        if (state::saver_active(root, instance)) {
            // Normalizing comes before storing, so a word that maps to no size leaves the
            // session's size as it was. The journal line below keeps the word as it was given,
            // while the note carries the normalized one.
            const std::optional<std::string> bucket = tiers::budget::normalize_size(size);
            if (!bucket) {
                note = "not-applied:unknown size";
            } else {
                tiers::budget::set_size({.root = root, .instance = instance}, *bucket);
                note = "applied:" + *bucket;
            }
        } else {
            note = "not-applied:saver off";
        }
        journal_tier(root, instance, "chief", "size:" + *size + " " + note);
        return note;
    } catch (const std::exception& error) {
        logger().warning_with_traceback(pyfmt::format("hub: failed to apply dispatch size '%s'", {*size}), error);
        return "";
    }
}

std::string apply_dispatch_tier(const std::string& root, const std::optional<std::string>& instance,
                                const std::string& role, const TierRequestArgs& request) {
    // Kept outside the try so the warning can name the request even when the agent lookup or the
    // composing throws. It holds the bare tier until the composed selection replaces it.
    std::optional<std::string> held = request.tier;
    try {
        const tiers::SessionRef session{.root = root, .instance = instance};
        const std::string agent(agents::get_agent()->name());
        const std::optional<std::string> selection =
            config::compose_selection(role, agent, request.tier, request.model, request.effort);
        held = selection;
        // With no selection there is no decision to take, so the journal gets the tier the role
        // resolves to anyway and no override is written.
        if (!selection) {
            journal_tier(root, instance, role, "dispatch:absent resolved:" + config::resolved_tier(role, agent, session));
            return "";
        }
        std::optional<std::string> why_token;
        std::string note;
        if (state::saver_active(root, instance)) {
            const tiers::Decision decision =
                config::tier_decision(role, agent, selection,
                                      {.session = &session,
                                       .dispatcher = "chief",
                                       .why = request.why,
                                       .evidence = request.evidence.value_or(tiers::Evidence{})});
            // A decision may apply another tier than the one selected. The override and the note
            // use the applied one, the journal's "dispatch:" part the selected one, so both stay
            // visible.
            if (decision.applied && !decision.applied->empty()) {
                tiers::set_override(session, role, *decision.applied);
                note = "applied:" + *decision.applied;
            } else {
                note = "not-applied:" + decision.reason.value_or("None");
            }
            // The reason's token is journaled just for a raise, and it follows the note:
            // "dispatch:<selection> applied:<tier> <token>".
            if (decision.raised) why_token = tiers::why_journal_token(request.why);
        } else {
            note = "not-applied:saver off";
        }
        journal_tier(root, instance, role,
                     "dispatch:" + *selection + " " + note + (why_token ? " " + *why_token : std::string()));
        return note;
    } catch (const std::exception& error) {
        logger().warning_with_traceback(
            pyfmt::format("hub: failed to apply dispatch tier '%s' for '%s'", {held, role}),
            error);
        return "";
    }
}

}  // namespace zembrel::mcp
