// Model tiers: the four tier names and their ranks, role floors, the reasons that justify a raise,
// the records that name a session and carry a tier request's evidence and outcome, and the one
// policy (`decide`) that applies or refuses a requested tier for a role.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zembrel/tiers/models.hpp"
#include "zembrel/state/pipeline.hpp"

namespace zembrel::tiers {

// ---- vocabulary ----

struct TierRankEntry {
    std::string_view tier;
    int rank;
};
// A higher rank is a stronger and costlier tier: its place in the one list of tier names, lowest
// first. Names compare exactly.
inline constexpr std::array<TierRankEntry, tiers::models::PRESET_NAMES.size()> TIER_RANK = [] {
    std::array<TierRankEntry, tiers::models::PRESET_NAMES.size()> ranks{};
    for (std::size_t i = 0; i < ranks.size(); ++i) ranks[i] = {tiers::models::PRESET_NAMES[i], static_cast<int>(i)};
    return ranks;
}();

// The rank of an exact tier name, or none.
std::optional<int> tier_rank(std::string_view tier);

struct FloorEntry {
    std::string_view role;
    std::string_view floor;
};
// The lowest tier a tier request may set for these roles; every other role has DEFAULT_FLOOR_TIER.
inline constexpr std::array<FloorEntry, 3> FLOOR_TIER{{{"analyst", "max"}, {"reviewer", "standard"}, {"principal", "standard"}}};
inline constexpr std::string_view DEFAULT_FLOOR_TIER = "light";

// Dispatching roles spared the "raise only" and "demote limit" limits (as is a request that names
// no dispatcher).
inline constexpr const auto& PRIVILEGED_DISPATCHERS = state::DISPATCHER_ROLES;
bool is_privileged(const std::optional<std::string>& dispatcher);

inline constexpr std::string_view WHY_BOUNCED = "bounced";
inline constexpr std::string_view WHY_UNBOUNDED = "unbounded";
inline constexpr std::string_view WHY_IRREVERSIBLE = "irreversible";
inline constexpr std::string_view WHY_CONTESTED = "contested";
inline constexpr std::array<std::string_view, 4> WHY_VALUES{WHY_BOUNCED, WHY_UNBOUNDED, WHY_IRREVERSIBLE, WHY_CONTESTED};
// The reasons nothing in the journal or the file system can confirm or refute.
inline constexpr std::array<std::string_view, 2> UNCHECKABLE_WHY{WHY_IRREVERSIBLE, WHY_CONTESTED};

inline constexpr std::string_view REASON_UNJUSTIFIED = "unjustified raise";
inline constexpr std::string_view REASON_UNVERIFIED_BOUNCED = "unverified raise: bounced";
inline constexpr std::string_view REASON_UNVERIFIED_UNBOUNDED = "unverified raise: unbounded";
inline constexpr std::string_view REASON_ARTIFACT_IN_HAND = "artifact in hand";

// ---- records ----

// One workspace session: the project root and the named instance, or none for the unnamed one.
// Every per-session file of tiers, budget and usage is addressed through it.
struct SessionRef {
    std::string root{};
    std::optional<std::string> instance{};
    bool operator==(const SessionRef&) const = default;
};

// What the journal shows about the item being handed on.
struct Evidence {
    int bounces = 0;        // how often it has already come back in this run
    bool artifact = false;  // the artifact being handed over already exists as a file
    bool operator==(const Evidence&) const = default;
};

// The outcome of one tier request: exactly one of `applied` and `reason` is set.
struct Decision {
    std::optional<std::string> applied{};  // the tier name or rung spec that takes effect
    std::optional<std::string> reason{};   // why nothing was applied
    bool raised = false;                 // the request ranks above the configured value
    bool operator==(const Decision&) const = default;
};

// ---- scales ----

// What the tier decision needs to know about the values a role can be set to.
class Scale {
public:
    virtual ~Scale() = default;
    // The rank of `value`, or none when the scale does not know it.
    virtual std::optional<int> position(std::string_view value) const = 0;
    // For a role configured at `value`, the lowest rank a non-privileged dispatcher may request.
    virtual std::optional<int> demote_floor(std::string_view value) const = 0;
};

// The scale of the four tier names: rank, and one rank below it ("light" gives -1).
class TierScale final : public Scale {
public:
    constexpr TierScale() = default;
    std::optional<int> position(std::string_view value) const override;
    std::optional<int> demote_floor(std::string_view value) const override;
};

// The one TierScale: the default scale of `decide`, and the scale of every agent but Claude.
inline const TierScale TIER_SCALE{};

// ---- the decision ----

// The lowest tier a tier request may give `role`.
std::string role_floor(std::string_view role);

// `why` trimmed and lower-cased when it is one of WHY_VALUES, else none.
std::optional<std::string> normalize_why(const std::optional<std::string>& why);

// "why=none", "why=<normalized>" or "why=invalid": how the journal records a request's why.
std::string why_journal_token(const std::optional<std::string>& why);

// A tier request for one role. `known` holds the values the agent accepts as requests.
struct TierRequest {
    std::string configured{};                // the role's configured tier or rung spec
    std::optional<std::string> requested{};  // none: nothing was asked for
    std::set<std::string, std::less<>> known{};
    std::optional<std::string> dispatcher{};  // the sending role; none counts as privileged
    const Scale* scale = &TIER_SCALE;
    std::optional<int> ceiling{};  // the highest rank the spend budget allows
    std::optional<std::string> why{};
    Evidence evidence{};
    bool justified = false;  // re-applying a stored override: the raise checks are skipped
};

// Grants or refuses `request` for `role`. Refusals carry their reason text; never throws for
// ordinary input (errors of the caller's scale pass through).
Decision decide(std::string_view role, const TierRequest& request);

// The refusal reason of a raise, or none when the raise may go ahead.
std::optional<std::string> _raise_refusal(const std::optional<std::string>& dispatcher,
                                          const std::optional<std::string>& why, const Evidence& evidence);

// The budget-ceiling check: refuses "budget ceiling" when `requested_rank` lies above the larger
// of `ceiling` and the role's floor position; otherwise applies `requested`.
Decision _within_ceiling(std::string_view role, const std::string& requested, std::optional<int> requested_rank,
                         std::optional<int> ceiling, const Scale& scale, bool raised = false);

}  // namespace zembrel::tiers

template <>
struct std::hash<zembrel::tiers::SessionRef> {
    std::size_t operator()(const zembrel::tiers::SessionRef& session) const noexcept {
        const std::size_t root = std::hash<std::string>{}(session.root);
        const std::size_t instance = session.instance ? std::hash<std::string>{}(*session.instance) : 0x9e3779b9U;
        return root ^ (instance + 0x9e3779b97f4a7c15ULL + (root << 6) + (root >> 2));
    }
};
