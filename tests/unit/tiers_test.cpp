/*
 * Pins down the policy that grants or refuses a tier change for a role, together with the
 * vocabulary it rests on. A table of requests goes through decide and each is compared with a
 * whole Decision: the value or the refusal reason, and whether it was a raise. A second scale
 * shows how role floors and budget ceilings behave when tier names have no position on it. The
 * remaining tests fix ranks, floors, journal tokens, the privileged dispatcher roles, and the
 * equality and hashing of session references.
 */
#include "zembrel/tiers/tiers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace zembrel::tiers {
namespace {

const std::set<std::string, std::less<>> TIER_NAMES{"light", "standard", "deep", "max"};

// A scale that knows the tier names and "odd", which it cannot rank.
const std::set<std::string, std::less<>> WITH_ODD{"light", "standard", "deep", "max", "odd"};

// One row of the decision table; the label is printed when the row fails.
struct Case {
    std::string label;
    std::string role;
    TierRequest request;
    Decision expected;
};

// A decision holds either a value or a reason, and these two helpers fill one side each. The
// raised flag is independent of the outcome: a refused raise is still marked as raised.
Decision applied(std::string value, bool raised = false) { return Decision{std::move(value), std::nullopt, raised}; }
Decision refused(std::string reason, bool raised = false) { return Decision{std::nullopt, std::move(reason), raised}; }

TEST(TierDecision, GrantsOrRefusesEachRequestWithItsReason) {
    // Evidence is what a stated reason is checked against. One bounce proves "bounced"; an
    // artifact backs "contested" but does not prove "unbounded".
    const Evidence bounced{.bounces = 1};
    const Evidence artifact{.artifact = true};
    // Builds a raise from standard (rank 1) to deep (rank 2), so these rows differ in dispatcher,
    // reason and evidence alone.
    const auto raise = [](std::optional<std::string> dispatcher, std::optional<std::string> why, Evidence evidence) {
        return TierRequest{.configured = "standard", .requested = "deep", .known = TIER_NAMES,
                           .dispatcher = std::move(dispatcher), .why = std::move(why), .evidence = evidence};
    };
    // Ranks are light 0, standard 1, deep 2, max 3. Requested names are case-sensitive, so "Deep"
    // is unknown, while the reason is trimmed and lowercased, so "  BOUNCED " counts. A ceiling is
    // a rank: max (3) fails under 1 and passes under 3. An implementer at deep may drop to
    // standard but not to light, two ranks down. "odd" has no rank, so even a ceiling of 0 does
    // not stop it, and who asks decides: the conductor or no dispatcher gets it, the planner does
    // not.
    const std::vector<Case> cases = {
        {"nothing requested", "implementer",
         {.configured = "standard", .known = TIER_NAMES, .dispatcher = "planner", .why = "bounced"},
         refused("no override")},
        {"not requestable", "implementer", {.configured = "standard", .requested = "Deep", .known = TIER_NAMES},
         refused("unknown tier")},
        {"raise without why", "implementer", raise("planner", std::nullopt, {}), refused("unjustified raise", true)},
        {"bounced unproven", "implementer", raise("planner", "  BOUNCED ", {}),
         refused("unverified raise: bounced", true)},
        {"bounced proven", "implementer", raise("planner", "  BOUNCED ", bounced), applied("deep", true)},
        {"unbounded with artifact", "implementer", raise("planner", "unbounded", artifact),
         refused("unverified raise: unbounded", true)},
        {"unbounded with artifact, privileged", "implementer", raise("chief", "unbounded", artifact),
         refused("unverified raise: unbounded", true)},
        {"contested, artifact, conductor", "implementer", raise("conductor", "contested", artifact),
         refused("artifact in hand", true)},
        {"contested, artifact, no dispatcher", "implementer", raise(std::nullopt, "contested", artifact),
         refused("artifact in hand", true)},
        {"contested, artifact, planner", "implementer", raise("planner", "contested", artifact), applied("deep", true)},
        {"justified re-application", "implementer",
         {.configured = "standard", .requested = "deep", .known = TIER_NAMES, .dispatcher = "planner",
          .evidence = artifact, .justified = true},
         applied("deep", true)},
        {"analyst at its level", "analyst", {.configured = "max", .requested = "max", .known = TIER_NAMES},
         refused("analyst floor")},
        {"analyst lowered by the chief", "analyst",
         {.configured = "max", .requested = "deep", .known = TIER_NAMES, .dispatcher = "chief"},
         refused("analyst floor")},
        {"same rank from a non-privileged role", "reviewer",
         {.configured = "standard", .requested = "standard", .known = TIER_NAMES, .dispatcher = "implementer"},
         refused("raise only")},
        {"same rank from the conductor", "reviewer",
         {.configured = "standard", .requested = "standard", .known = TIER_NAMES, .dispatcher = "conductor"},
         applied("standard")},
        {"same rank from no dispatcher", "reviewer",
         {.configured = "standard", .requested = "standard", .known = TIER_NAMES}, applied("standard")},
        {"lowered past the demote floor", "implementer",
         {.configured = "deep", .requested = "light", .known = TIER_NAMES, .dispatcher = "principal"},
         refused("demote limit")},
        {"lowered one notch", "implementer",
         {.configured = "deep", .requested = "standard", .known = TIER_NAMES, .dispatcher = "principal"},
         applied("standard")},
        {"below the role's floor", "reviewer",
         {.configured = "deep", .requested = "light", .known = TIER_NAMES, .dispatcher = "conductor"},
         refused("floor:standard")},
        {"above the budget ceiling", "planner",
         {.configured = "standard", .requested = "max", .known = TIER_NAMES, .dispatcher = "researcher",
          .ceiling = 1, .why = "irreversible"},
         refused("budget ceiling", true)},
        {"within the budget ceiling", "planner",
         {.configured = "standard", .requested = "max", .known = TIER_NAMES, .dispatcher = "researcher",
          .ceiling = 3, .why = "irreversible"},
         applied("max", true)},
        {"the floor lifts the ceiling", "principal",
         {.configured = "standard", .requested = "standard", .known = TIER_NAMES, .dispatcher = "chief",
          .ceiling = 0},
         applied("standard")},
        {"unrankable from the conductor", "implementer",
         {.configured = "standard", .requested = "odd", .known = WITH_ODD, .dispatcher = "conductor", .ceiling = 0},
         applied("odd")},
        {"unrankable from no dispatcher", "implementer",
         {.configured = "standard", .requested = "odd", .known = WITH_ODD, .ceiling = 0}, applied("odd")},
        {"unrankable from a non-privileged role", "implementer",
         {.configured = "standard", .requested = "odd", .known = WITH_ODD, .dispatcher = "planner"},
         refused("raise only")},
    };
    // Whole decisions are compared, so a right outcome with the wrong reason or raised flag fails
    // too.
    for (const Case& c : cases) EXPECT_EQ(decide(c.role, c.request), c.expected) << c.label;
}

// A scale on which tier names have no rank at all, to show the floor's fallback to TIER_RANK.
class RungOnlyScale : public Scale {
public:
    // The gap between 0 and 5 leaves room for a ceiling that falls between the two rungs.
    std::optional<int> position(std::string_view value) const override {
        if (value == "m/low") return 0;
        if (value == "m/high") return 5;
        return std::nullopt;
    }
    // No demotion limit for either rung, so a lowering on this scale can be left to the role's
    // floor to refuse.
    std::optional<int> demote_floor(std::string_view) const override { return std::nullopt; }
};

TEST(TierDecision, TheFloorFallsBackToTierRanksAndTheCeilingDoesNot) {
    const RungOnlyScale scale;
    const std::set<std::string, std::less<>> known{"m/low", "m/high"};
    // Floor "standard" has no position on this scale: rank 1 from TIER_RANK refuses position 0.
    EXPECT_EQ(decide("reviewer", {.configured = "m/high", .requested = "m/low", .known = known, .scale = &scale}),
              refused("floor:standard"));
    // The ceiling test uses only the scale's own position of the floor, so the ceiling binds.
    EXPECT_EQ(decide("implementer", {.configured = "m/low", .requested = "m/high", .known = known, .scale = &scale,
                                     .ceiling = 2, .justified = true}),
              refused("budget ceiling", true));
}

TEST(TierVocabulary, RanksFloorsAndWhyTokens) {
    EXPECT_EQ(TIER_SCALE.position("light"), 0);
    EXPECT_EQ(TIER_SCALE.position("max"), 3);
    // Ranks are looked up by exact lowercase name; a model with an effort has no rank either.
    EXPECT_EQ(TIER_SCALE.position("MAX"), std::nullopt);
    EXPECT_EQ(TIER_SCALE.position("claude-opus-5/high"), std::nullopt);
    // The demotion floor is the rank minus one and is not clamped: light (0) gives -1 and deep (2)
    // gives 1. A name without a rank has no floor.
    EXPECT_EQ(TIER_SCALE.demote_floor("light"), -1);
    EXPECT_EQ(TIER_SCALE.demote_floor("deep"), 1);
    EXPECT_EQ(TIER_SCALE.demote_floor("x"), std::nullopt);
    // Light is the lowest rank, so for these roles the floor rules out no ranked tier.
    for (const char* role : {"implementer", "researcher", "conductor", "chief", "planner"}) {
        EXPECT_EQ(role_floor(role), "light") << role;
    }
    EXPECT_EQ(role_floor("analyst"), "max");
    EXPECT_EQ(role_floor("reviewer"), "standard");
    // The journal tells a missing reason from an unusable one: absent gives "none", while unlisted
    // text, including an empty string, gives "invalid". Accepted reasons are written in their
    // trimmed, lowercase form.
    EXPECT_EQ(why_journal_token(std::nullopt), "why=none");
    EXPECT_EQ(why_journal_token("  UNBOUNDED"), "why=unbounded");
    EXPECT_EQ(why_journal_token("size"), "why=invalid");
    EXPECT_EQ(why_journal_token(""), "why=invalid");
    EXPECT_EQ(normalize_why("Contested\n"), "contested");
    // Each reason that cannot be checked must also be an accepted reason. If one were missing from
    // the accepted list, the two lists would disagree about whether it may be given at all.
    for (const std::string_view why : UNCHECKABLE_WHY) {
        EXPECT_NE(std::find(WHY_VALUES.begin(), WHY_VALUES.end(), why), WHY_VALUES.end());
    }
    EXPECT_EQ(Decision{}.raised, false);
    // The ranks follow the one list of tier names; the tier policy and the journal share one set
    // of dispatcher roles.
    EXPECT_EQ(tier_rank("standard"), 1);
    EXPECT_EQ(tier_rank("deep"), 2);
    // Comparing addresses proves that both names refer to one object; equal contents would still
    // let two copies drift apart later.
    EXPECT_EQ(&PRIVILEGED_DISPATCHERS, &state::DISPATCHER_ROLES);
    EXPECT_TRUE(is_privileged("chief"));
    EXPECT_FALSE(is_privileged("planner"));
}

TEST(TierVocabulary, SessionRefsCompareAndHashByRootAndInstance) {
    const SessionRef flat{"/p"};
    // Leaving the instance out and passing nullopt must mean the same session.
    const SessionRef explicit_none{"/p", std::nullopt};
    const SessionRef named{"/p", "a"};
    EXPECT_EQ(flat, explicit_none);
    // Equal keys must hash alike, or an unordered set could hold the same session twice.
    EXPECT_EQ(std::hash<SessionRef>{}(flat), std::hash<SessionRef>{}(explicit_none));
    EXPECT_NE(flat, named);
    const std::unordered_set<SessionRef> sessions{flat, explicit_none, named};
    // Three references go in and two remain, because the first two are equal.
    EXPECT_EQ(sessions.size(), 2u);
}

}  // namespace
}  // namespace zembrel::tiers
