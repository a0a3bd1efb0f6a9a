/*
 * Decides whether a requested tier is granted to a role, as a pure computation on the request and
 * constant tables. decide resolves the requested and configured values to ranks on the request's
 * scale, checks the reason for a raise, then applies the rules for the role and the dispatcher,
 * the role's floor and finally the budget ceiling. The first rule that fails supplies the refusal
 * text, so the order of the checks determines which reason is reported. Values without a rank skip
 * the comparisons that need one.
 */
#include "zembrel/tiers/tiers.hpp"

#include <algorithm>

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::tiers {

namespace {

// Lower-casing for the why words: ASCII is all that can match one of them.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

Decision refuse(std::string_view reason, bool raised = false) {
    return Decision{std::nullopt, std::string(reason), raised};
}

Decision apply(const std::string& value, bool raised) { return Decision{value, std::nullopt, raised}; }

}  // namespace

std::optional<int> tier_rank(std::string_view tier) {
    for (const TierRankEntry& entry : TIER_RANK) {
        if (entry.tier == tier) return entry.rank;
    }
    return std::nullopt;
}

bool is_privileged(const std::optional<std::string>& dispatcher) {
    // A request without a dispatcher has the same standing as one from a listed dispatcher.
    if (!dispatcher) return true;
    return std::find(PRIVILEGED_DISPATCHERS.begin(), PRIVILEGED_DISPATCHERS.end(), *dispatcher) !=
           PRIVILEGED_DISPATCHERS.end();
}

std::optional<int> TierScale::position(std::string_view value) const { return tier_rank(value); }

std::optional<int> TierScale::demote_floor(std::string_view value) const {
    const std::optional<int> rank = tier_rank(value);
    if (!rank) return std::nullopt;
    // A demotion may go one rung down: a configured rank of 2 gives 1. A value without a rank has
    // no limit to derive.
    return *rank - 1;
}

std::string role_floor(std::string_view role) {
    for (const FloorEntry& entry : FLOOR_TIER) {
        if (entry.role == role) return std::string(entry.floor);
    }
    return std::string(DEFAULT_FLOOR_TIER);
}

std::optional<std::string> normalize_why(const std::optional<std::string>& why) {
    if (!why) return std::nullopt;
    // A full Unicode case fold is not needed: only ASCII letters can fold into one of
    // the four words, so folding ASCII decides membership exactly.
    std::string folded = lower(pyfmt::strip(*why));
    if (std::find(WHY_VALUES.begin(), WHY_VALUES.end(), folded) == WHY_VALUES.end()) return std::nullopt;
    return folded;
}

std::string why_journal_token(const std::optional<std::string>& why) {
    if (!why) return "why=none";
    // Keeps a missing reason ("none") apart from one that was given but not recognised
    // ("invalid").
    return "why=" + normalize_why(why).value_or("invalid");
}

std::optional<std::string> _raise_refusal(const std::optional<std::string>& dispatcher,
                                          const std::optional<std::string>& why, const Evidence& evidence) {
    const std::optional<std::string> reason = normalize_why(why);
    if (!reason) return std::string(REASON_UNJUSTIFIED);
    // Two of the reasons can be checked against evidence: a bounce needs at least one recorded
    // return, and an unbounded surface is contradicted by an existing artifact.
    if (*reason == WHY_BOUNCED && evidence.bounces < 1) return std::string(REASON_UNVERIFIED_BOUNCED);
    if (*reason == WHY_UNBOUNDED && evidence.artifact) return std::string(REASON_UNVERIFIED_UNBOUNDED);
    // For privileged dispatchers an artifact also rules out the reasons that cannot be checked. A
    // bounce is exempt, since the count above has already confirmed it.
    if (is_privileged(dispatcher) && evidence.artifact && *reason != WHY_BOUNCED) {
        return std::string(REASON_ARTIFACT_IN_HAND);
    }
    return std::nullopt;
}

Decision _within_ceiling(std::string_view role, const std::string& requested, std::optional<int> requested_rank,
                         std::optional<int> ceiling, const Scale& scale, bool raised) {
    if (!ceiling || !requested_rank) return apply(requested, raised);
    const std::optional<int> floor_rank = scale.position(role_floor(role));
    // The ceiling cannot push a role below its floor. With a ceiling of 1 and a floor of 2 the
    // effective limit is 2, so a request at 2 passes and one at 3 is refused.
    const int effective = floor_rank ? std::max(*ceiling, *floor_rank) : *ceiling;
    if (*requested_rank > effective) return refuse("budget ceiling", raised);
    return apply(requested, raised);
}

Decision decide(std::string_view role, const TierRequest& request) {
    if (!request.requested) return refuse("no override");
    const std::string& requested = *request.requested;
    if (!request.known.contains(requested)) return refuse("unknown tier");

    // The scale pointer is used without a test, so a caller must set it whenever the requested
    // value is a known one.
    const Scale& scale = *request.scale;
    const std::optional<int> requested_rank = scale.position(requested);
    const std::optional<int> configured_rank = scale.position(request.configured);
    // If either value has no rank, the request counts as neither a raise nor a demotion.
    const bool both = requested_rank && configured_rank;
    const bool raise = both && *requested_rank > *configured_rank;

    // Comes before the role and dispatcher rules, so a raise with a bad reason is reported as
    // such. A request already marked justified skips this check only; the limits below still
    // apply.
    if (raise && !request.justified) {
        if (auto reason = _raise_refusal(request.dispatcher, request.why, request.evidence)) {
            return refuse(*reason, true);
        }
    }

    if (role == "analyst") {
        // For this role an equal, lower or unranked request is refused, whoever sends it. A raise
        // goes straight to the ceiling, without the dispatcher and floor checks below.
        if (!raise) return refuse("analyst floor");
        return _within_ceiling(role, requested, requested_rank, request.ceiling, scale, raise);
    }

    if (!is_privileged(request.dispatcher)) {
        if (!both || *requested_rank == *configured_rank) return refuse("raise only");
        const std::optional<int> lowest = scale.demote_floor(request.configured);
        // With the one-rung limit of TierScale and a configured rank of 3, a request at 2 gets
        // past this check and one at 1 is refused.
        if (*requested_rank < *configured_rank && lowest && *requested_rank < *lowest) return refuse("demote limit");
    }

    const std::string floor = role_floor(role);
    std::optional<int> floor_rank = scale.position(floor);
    // Falls back to the plain tier ranks when the request's scale cannot place the floor's name.
    if (!floor_rank) floor_rank = tier_rank(floor);
    if (requested_rank && floor_rank && *requested_rank < *floor_rank) return refuse("floor:" + floor);

    return _within_ceiling(role, requested, requested_rank, request.ceiling, scale, raise);
}

}  // namespace zembrel::tiers
