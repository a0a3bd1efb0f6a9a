/*
 * Tests how a session's spending is held against a budget. A size is stored for the session,
 * earlier sessions of that size yield an estimate, and the cost of the roles still ahead is added
 * to what was spent; the result becomes a verdict or a ceiling on the model ladder. The tests
 * share state through files under a sandbox: the size, a crossing marker, the session's ledger and
 * the project's history. Order matters: saver mode must be on before a size can be read, and
 * setting a size clears the marker.
 */
#include "zembrel/tiers/budget.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "support/log_capture.hpp"
#include "support/models_fixture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/tiers/budget_check.hpp"
#include "zembrel/tiers/budget_estimate.hpp"
#include "zembrel/tiers/models_flags.hpp"
#include "zembrel/tiers/models_ladder.hpp"
#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/tiers/usage_record.hpp"

namespace zembrel::tiers::budget {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using Json = nlohmann::ordered_json;

// Takes Json for most fields so that tests can write null, numbers or text where another type is
// expected, as damaged records would have.
tiers::usage::Row row(Json instance, Json size, std::string model, Json effort, Json cost) {
    return Json{{"instance", std::move(instance)}, {"size", std::move(size)}, {"model", std::move(model)},
                {"effort", std::move(effort)},     {"cost", std::move(cost)}};
}

// `count` rows of one session, each costing `total / count`.
void add_session(tiers::usage::Rows& rows, const std::string& instance, const std::string& size, double total,
                 int count = 3) {
    // Three rows is the default because a session with two rows is too short to count towards an
    // estimate.
    for (int i = 0; i < count; ++i) rows.push_back(row(instance, size, "other", nullptr, total / count));
}

using testing::slurp;

class BudgetTest : public testing::SandboxTest {
protected:
    // The base class is constructed first, so the sandbox root already exists when the session's
    // project path is built from it.
    BudgetTest() : session{(sandbox.root() / "project").string(), "dev"} {}

    std::string size_path() const { return state::spend_size_path(session.root, session.instance); }
    std::string marker_path() const { return state::budget_crossed_path(session.root, session.instance); }

    SessionRef session;
};

TEST_F(BudgetTest, TheSizeIsStoredVerbatimAndReadOnlyInSaverMode) {
    // Matching is exact: neither case nor surrounding spaces are forgiven here, unlike when the
    // stored file is read.
    EXPECT_EQ(normalize_size("large"), "large");
    for (const std::optional<std::string>& bad : {std::optional<std::string>("Large"), std::optional<std::string>(" large"),
                                                 std::optional<std::string>(""), std::optional<std::string>()}) {
        EXPECT_EQ(normalize_size(bad), std::nullopt);
    }
    LogCapture log;
    set_size(session, "medium");
    EXPECT_EQ(slurp(size_path()), "medium");
    EXPECT_TRUE(log.lines.empty());
    // Storing does not depend on saver mode, so the file above was written although reading gives
    // nothing yet.
    EXPECT_EQ(read_size(session), std::nullopt);  // saver mode is off
    ::setenv("ZEMBREL_SAVER", "1", 1);
    EXPECT_EQ(read_size(session), "medium");
    // Whitespace around the stored word is ignored on reading, so a file edited by hand with a
    // trailing newline still works.
    for (const std::string text : {"small\n", "  small  "}) {
        std::ofstream(size_path()) << text;
        EXPECT_EQ(read_size(session), "small") << text;
    }
    // Unknown or empty content reads as no size, the same as the missing file below, rather than
    // as an error.
    for (const std::string text : {"huge", ""}) {
        std::ofstream(size_path()) << text;
        EXPECT_EQ(read_size(session), std::nullopt) << text;
    }
    fs::remove(size_path());
    EXPECT_EQ(read_size(session), std::nullopt);
}

TEST_F(BudgetTest, SettingASizeReArmsTheCrossingCheck) {
    EXPECT_FALSE(is_crossed(session));
    // The return value tells whether this call made the crossing, which lets just one caller act
    // on it.
    EXPECT_TRUE(mark_crossed(session));
    EXPECT_FALSE(mark_crossed(session));  // someone else's crossing already
    EXPECT_EQ(slurp(marker_path()), "1\n");
    EXPECT_TRUE(is_crossed(session));
    set_size(session, "medium");
    EXPECT_FALSE(is_crossed(session));
    EXPECT_TRUE(mark_crossed(session));
    set_size(session, "medium");  // the same size again re-arms too
    EXPECT_FALSE(is_crossed(session));
    // The last set_size removed the marker file, which leaves its path free for a directory.
    fs::create_directories(marker_path());
    EXPECT_FALSE(is_crossed(session));  // only a regular file counts
}

TEST_F(BudgetTest, FailingToStoreTheSizeKeepsTheMarkerAndWarns) {
    LogCapture log;
    ASSERT_TRUE(mark_crossed(session));
    fs::create_directories(size_path());  // a directory where the size file should be
    set_size(session, "large");
    // The marker outlives a failed store, so a size that was never saved does not re-arm the
    // check.
    EXPECT_TRUE(is_crossed(session));
    EXPECT_EQ(log.lines, std::vector<std::string>{"Failed to persist spend size 'large' for '" + session.root + "'"});

    const SessionRef blocked{(sandbox.root() / "blocked").string(), "x"};
    // A plain file now sits where a directory is needed, so the marker cannot be written and the
    // attempt ends in a warning.
    sandbox.write_file("state/projects/" + state::project_slug(blocked.root) + "/s", "a file, not a directory");
    EXPECT_TRUE(mark_crossed(blocked));  // not crossed before: the caller still reports the crossing
    EXPECT_EQ(log.count("Failed to record budget crossing for '" + blocked.root + "'"), 1u);
}

TEST_F(BudgetTest, TheEstimateComesFromEarlierSessionsOrTheDefault) {
    struct Case {
        std::string label;
        std::vector<double> spends;
        Estimate expected;
    };
    // The shipped manifest asks for 3 earlier sessions; its default for "medium" is the fallback.
    const double medium_default = tiers::models::load()->budget.defaults.at("medium");
    // The expected budgets are 1.5 times the median spend. For 2, 4 and 10 the median is 4, giving
    // 6.0; for 1, 2, 3 and 10 it is 2.5, giving 3.75. The sample count is reported even when the
    // default is used.
    const std::vector<Case> cases = {
        {"odd count", {2.0, 4.0, 10.0}, {6.0, "history", 3}},
        {"even count", {1.0, 2.0, 3.0, 10.0}, {3.75, "history", 4}},
        {"rounded to four places", {0.1, 0.2, 0.7}, {0.3, "history", 3}},
        {"too few sessions", {1.0, 2.0}, {medium_default, "default", 2}},
        {"no sessions", {}, {medium_default, "default", 0}},
    };
    for (const Case& c : cases) {
        tiers::usage::Rows history;
        // Each spend gets its own instance name; under a shared name the amounts would add up to
        // one session.
        for (std::size_t i = 0; i < c.spends.size(); ++i) add_session(history, "s" + std::to_string(i), "medium", c.spends[i]);
        const SpendHistory rows = SpendHistory::of(history);
        EXPECT_EQ(estimate(session.root, "medium", {.history = &rows}), c.expected) << c.label;
    }
}

TEST_F(BudgetTest, OnlyFullSessionsOfTheSizeOtherThanThisOneCount) {
    tiers::usage::Rows history;
    add_session(history, "a", "medium", 2.0);
    add_session(history, "b", "medium", 4.0);
    add_session(history, "short", "medium", 1000.0, 2);  // two rows only
    add_session(history, "dev", "medium", 1000.0);       // the session itself
    // Rows without an instance belong to no session, so these five do not form one even though
    // there are enough of them.
    for (int i = 0; i < 5; ++i) history.push_back(row(nullptr, "medium", "other", nullptr, 1000.0));
    add_session(history, "c", "small", 1000.0);
    // A session that changed its size counts for each size with its rows of that size.
    add_session(history, "c", "medium", 10.0);
    history.push_back(row("a", "medium", "other", nullptr, "corrupt"));  // a cost that is no number: ignored
    // A size that is not text matches no size, so this row leaves the total of "a" at 2.0.
    history.push_back(row("a", 5, "other", nullptr, 1.0));
    const SpendHistory rows = SpendHistory::of(history);
    // What remains is a with 2, b with 4 and c with 10: median 4, budget 6.0. Had any of the
    // 1000.0 rows counted, the sample count or the median would differ.
    EXPECT_EQ(estimate(session.root, "medium", {.exclude_instance = "dev", .history = &rows}),
              (Estimate{6.0, "history", 3}));
    // For "small" just the rows of c qualify, and the sample count says so although one session is
    // too few for an estimate.
    EXPECT_EQ(estimate(session.root, "small", {.exclude_instance = "dev", .history = &rows}).samples, 1);
}

TEST_F(BudgetTest, InterleavedSessionsAndRungsAreKeptApartWhetherReadOrGiven) {
    // Rows of sessions, sizes and rungs mixed as concurrent sessions write them, some spelled
    // with escapes on disk ("\u00e9"), a numeric instance beside its text.
    tiers::usage::Rows history;
    for (int i = 0; i < 6; ++i) {
        // Even turns go to "a" and odd ones to "b", with costs 1 to 6. Turns 0 and 3 run at
        // "high", costing 1 and 4; the others have a null effort and cost 2, 3, 5 and 6.
        history.push_back(row(i % 2 == 0 ? "a" : "b", "medium", "alpha", i % 3 == 0 ? Json("high") : Json(nullptr), 1.0 + i));
        history.push_back(row("a", "small", "alpha", "", 0.25));
    }
    for (int i = 0; i < 3; ++i) {
        history.push_back(row("\u00e9t\u00e9", "medium", "beta", "high", 2.0));
        // The number 5 and the text "5" are both used as an instance, to test how they are grouped
        // and how they are excluded.
        history.push_back(row(5, "medium", "beta", nullptr, 4.0));
        history.push_back(row("5", "medium", "alpha", "high", 8.0));
    }
    // Writing the same rows to disk lets one set of expectations cover both ways of building a
    // history.
    tiers::usage::_append(state::usage_history_path(session.root), history);
    const SpendHistory given = SpendHistory::of(history);
    const SpendHistory read = SpendHistory::read(session.root);
    for (const SpendHistory* spends : {&given, &read}) {
        // "a": 1+3+5, "b": 2+4+6; "été" 3*2; 5 and "5" are one session of 3*4 + 3*8.
        EXPECT_EQ(spends->session_spends("medium", std::nullopt), (std::vector<double>{9.0, 12.0, 6.0, 36.0}));
        // Excluding the text "5" drops just the rows that hold text. The three numeric rows stay,
        // so the last total falls from 36 to 12 instead of vanishing.
        EXPECT_EQ(spends->session_spends("medium", "5"), (std::vector<double>{9.0, 12.0, 6.0, 12.0}));
        EXPECT_EQ(spends->session_spends("small", std::nullopt), (std::vector<double>{1.5}));
        // Means run across sessions: 1 and 4 from "a" and "b" plus three turns at 8 from "5" make
        // 29 over 5 rows.
        EXPECT_EQ(spends->mean_cost({"alpha", "high"}, 1), (1.0 + 4.0 + 3 * 8.0) / 5);
        EXPECT_EQ(spends->mean_cost({"alpha", std::nullopt}, 1), (2.0 + 3.0 + 5.0 + 6.0) / 4);
        // An empty effort is a rung of its own, apart from a null one; mixing them would pull this
        // mean away from 0.25.
        EXPECT_EQ(spends->mean_cost({"alpha", ""}, 1), 0.25);
        EXPECT_EQ(spends->mean_cost({"beta", "high"}, 1), 2.0);
        EXPECT_EQ(spends->mean_cost({"beta", std::nullopt}, 1), 4.0);
    }
}

TEST_F(BudgetTest, AGivenEmptyHistoryIsUsedAndTheFileIsReadOtherwise) {
    tiers::usage::Rows on_disk;
    add_session(on_disk, "a", "medium", 2.0);
    add_session(on_disk, "b", "medium", 4.0);
    add_session(on_disk, "c", "medium", 10.0);
    tiers::usage::_append(state::usage_history_path(session.root), on_disk);
    // A pointer to an empty history means there are no earlier sessions, while no pointer means
    // read the file. Treating the two alike would give 6.0 here.
    const SpendHistory empty;
    EXPECT_EQ(estimate(session.root, "medium", {.history = &empty}).source, "default");
    EXPECT_EQ(estimate(session.root, "medium"), (Estimate{6.0, "history", 3}));
}

TEST(BudgetHopCost, RecordedTurnsReplaceTheExpectedCostOnceThereAreEnough) {
    const tiers::models::Manifest m = testing::parse_manifest(testing::ALPHA_BETA);
    const tiers::models::Rung high{"alpha", "high"};
    const tiers::models::Rung beta{"beta", std::nullopt};
    const tiers::usage::Rows recorded = {row("a", nullptr, "alpha", "high", 0.5), row("a", nullptr, "alpha", "high", 1.0),
                                  row("b", "small", "alpha", "high", 1.5), row("b", nullptr, "alpha", "low", 9.0)};
    // The three "high" rows average 1.0 whatever their session or size, and the "low" row at 9.0
    // belongs to another rung.
    EXPECT_EQ(hop_cost(high, recorded, &m), 1.0);
    const tiers::usage::Rows with_zero = {row("a", nullptr, "alpha", "high", 0.2), row("a", nullptr, "alpha", "high", 0.4),
                                   row("a", nullptr, "alpha", "high", 0.0), row("a", nullptr, "alpha", "high", "7")};
    // The zero cost and the text "7" do not count as samples. Two usable rows are too few, so the
    // manifest's expected cost is used.
    EXPECT_EQ(hop_cost(high, with_zero, &m), tiers::models::expected_cost(high, &m));
    tiers::usage::Rows no_effort = {row("a", nullptr, "beta", nullptr, 1.0), row("a", nullptr, "beta", "low", 50.0),
                             row("a", nullptr, "beta", nullptr, 2.0)};
    Json missing = row("a", nullptr, "beta", nullptr, 3.0);
    // A row with no effort key counts as one with null, which brings the samples to 1, 2 and 3
    // with mean 2.0; the "low" row at 50 stays out.
    missing.erase("effort");
    no_effort.push_back(missing);
    EXPECT_EQ(hop_cost(beta, no_effort, &m), 2.0);
    EXPECT_EQ(hop_cost(beta, tiers::usage::Rows{}, &m), tiers::models::expected_cost(beta, &m));
}

TEST(BudgetChain, FollowsThePipelineFromTheDestination) {
    // A chain begins with the destination itself. The analyst joins at the implementer, and a role
    // outside the pipeline, known or not, stands alone.
    const std::map<std::string, std::vector<std::string>> chains = {
        {"researcher", {"researcher", "planner", "principal", "implementer", "reviewer"}},
        {"planner", {"planner", "principal", "implementer", "reviewer"}},
        {"implementer", {"implementer", "reviewer"}},
        {"reviewer", {"reviewer"}},
        {"conductor", {"conductor", "researcher", "planner", "principal", "implementer", "reviewer"}},
        {"chief", {"chief"}},
        {"analyst", {"analyst", "implementer", "reviewer"}},
        {"stranger", {"stranger"}},
    };
    for (const auto& [destination, expected] : chains) EXPECT_EQ(chain(destination), expected) << destination;
}

// A saver session whose roles run at fixed rungs of the loaded manifest, with a history that
// prices each rung exactly and a budget estimated from three earlier sessions.
class BudgetProjectionTest : public BudgetTest {
protected:
    void SetUp() override {
        ::setenv("ZEMBREL_SAVER", "1", 1);
        set_size(session, "medium");
        manifest = tiers::models::load();
        // The role name doubles as its tier, so tests can key rungs by role. The principal throws,
        // to exercise a role whose tier cannot be resolved.
        resolver.resolved_tier = [](const std::string& role, const std::string&, const SessionRef&) {
            if (role == "principal") throw InvalidValue("no tier for principal");
            return role;
        };
        // Capturing this makes the lookup see rungs that a test fills in after SetUp has run.
        resolver.tier_rung = [this](const std::string&, const std::string& tier) -> std::optional<tiers::models::Rung> {
            const auto it = rungs.find(tier);
            if (it == rungs.end()) return std::nullopt;
            return it->second;
        };
    }

    // Three earlier sessions that spent 2, 4 and 10 (budget 6.0), and three recorded turns at
    // each priced rung.
    void write_history() {
        tiers::usage::Rows history;
        add_session(history, "a", "medium", 2.0);
        add_session(history, "b", "medium", 4.0);
        add_session(history, "c", "medium", 10.0);
        // Reads prices as they stand now, so a test must fill them before calling write_history.
        for (const auto& [rung, cost] : prices) {
            for (int i = 0; i < 3; ++i) {
                // The null size keeps these rows out of the medium sessions: they price a rung
                // without shifting the budget of 6.0.
                history.push_back(row("old", nullptr, rung.model, rung.effort ? Json(*rung.effort) : Json(nullptr), cost));
            }
        }
        tiers::usage::_append(state::usage_history_path(session.root), history);
    }
    void spend(double amount) {
        // Goes to the session's own ledger, not the project history, and appends, so repeated
        // calls add up.
        tiers::usage::_append(state::usage_ledger_path(session.root, session.instance),
                       {row("dev", "medium", "other", nullptr, amount)});
    }

    tiers::models::ManifestPtr manifest;
    TierResolver resolver;
    std::map<std::string, tiers::models::Rung> rungs;
    std::vector<std::pair<tiers::models::Rung, double>> prices;
};

TEST_F(BudgetProjectionTest, ProjectsSpentPlusEveryHopAheadAndCountsUnresolvedRoles) {
    const tiers::models::Rung a = tiers::models::ladder(*manifest).at(0);
    const tiers::models::Rung b = tiers::models::ladder(*manifest).at(1);
    // The principal has no entry, but its resolver throws before a rung would be looked up.
    rungs = {{"implementer", a}, {"reviewer", b}};
    prices = {{a, 1.25}, {b, 0.5}};
    write_history();
    spend(0.1);
    spend(0.2);
    LogCapture log;
    const std::optional<Projection> p = project(session, "claude", "principal", resolver);
    ASSERT_TRUE(p.has_value());
    // Spent is 0.1 + 0.2, given as 0.3 and not the raw floating-point sum. The implementer at 1.25
    // and the reviewer at 0.5 bring the projection to 2.05. The principal adds no cost but is
    // still one of the three hops.
    EXPECT_EQ(*p, (Projection{"medium", 6.0, "history", 0.3, 2.05, 3}));
    EXPECT_TRUE(p->enforced());
    EXPECT_FALSE(p->crossed());
    EXPECT_EQ(log.count("Could not resolve 'principal' to a rung for the budget"), 1u);
    // Here the lookup returns no rung instead of throwing, and the role still counts as a hop.
    EXPECT_EQ(project(session, "claude", "stranger", resolver)->hops_left, 1);
}

TEST_F(BudgetProjectionTest, WithoutClaudeOrASizeThereIsNoProjection) {
    // The size is set and saver mode is on, so the tool name alone rules out a projection.
    EXPECT_EQ(project(session, "codex", "reviewer", resolver), std::nullopt);
    const Verdict verdict = check(session, "codex", "reviewer", false, resolver);
    EXPECT_EQ(verdict, (Verdict{"none", std::nullopt}));
    EXPECT_EQ(verdict.detail(), "none");
    EXPECT_EQ(ceiling_position(session, "reviewer", "codex", resolver), std::nullopt);
    ::unsetenv("ZEMBREL_SAVER");
    // With saver mode off the stored size is no longer read, so even claude gets no projection.
    EXPECT_EQ(project(session, "claude", "reviewer", resolver), std::nullopt);
}

TEST_F(BudgetProjectionTest, AnEnforcedCrossingEscalatesOnceUntilTheSizeIsSetAgain) {
    const tiers::models::Rung a = tiers::models::ladder(*manifest).at(0);
    rungs = {{"reviewer", a}};
    prices = {{a, 3.0}};
    write_history();
    spend(4.0);  // 4 + 3 = 7 > 6
    const Verdict first = check(session, "claude", "reviewer", false, resolver);
    EXPECT_EQ(first.kind, "escalate");
    EXPECT_EQ(first.detail(), "escalate size=medium budget=$6.00(history) spent=$4.00 projected=$7.00");
    EXPECT_TRUE(is_crossed(session));
    // The projection is still 7 against 6, but the marker left by the first check keeps the
    // crossing from being reported twice.
    EXPECT_EQ(check(session, "claude", "reviewer", false, resolver).kind, "ok");
    set_size(session, "medium");
    // The fourth argument turns the escalation into a hold. A hold sets the marker too, so the
    // next check is ok.
    EXPECT_EQ(check(session, "claude", "reviewer", true, resolver).kind, "hold");
    EXPECT_EQ(check(session, "claude", "reviewer", true, resolver).kind, "ok");
}

TEST_F(BudgetProjectionTest, ProjectionsWithinOrExactlyAtTheBudgetAreOk) {
    const tiers::models::Rung a = tiers::models::ladder(*manifest).at(0);
    rungs = {{"reviewer", a}};
    prices = {{a, 2.0}};
    write_history();
    // Equality is the edge being tested: a crossing needs a projection strictly above the budget,
    // and an ok verdict leaves no marker.
    spend(4.0);  // 4 + 2 = 6: not over
    const Verdict verdict = check(session, "claude", "reviewer", false, resolver);
    EXPECT_EQ(verdict.kind, "ok");
    EXPECT_EQ(verdict.detail(), "ok size=medium budget=$6.00(history) spent=$4.00 projected=$6.00");
    EXPECT_FALSE(is_crossed(session));
}

TEST_F(BudgetProjectionTest, ACrossingOfADefaultBudgetIsAdvisoryEveryTime) {
    const tiers::models::Rung a = tiers::models::ladder(*manifest).at(0);
    rungs = {{"reviewer", a}};
    spend(1000.0);  // no history: the manifest's default budget, far below
    // An advisory does not set the marker, so the second round gives the same verdict instead of
    // ok.
    for (int i = 0; i < 2; ++i) {
        const Verdict verdict = check(session, "claude", "reviewer", false, resolver);
        EXPECT_EQ(verdict.kind, "advisory");
        EXPECT_FALSE(verdict.projection->enforced());
    }
    EXPECT_FALSE(is_crossed(session));
    // A budget that comes from the default is not enforced, so it sets no ceiling either, however
    // far it is overspent.
    EXPECT_EQ(ceiling_position(session, "reviewer", "claude", resolver), std::nullopt);
    // The amounts keep their precision in the projection; only the text rounds them to cents,
    // 3.456 to $3.46.
    const Projection amounts{"small", 12.0, "default", 0.0, 3.456, 1};
    EXPECT_EQ((Verdict{"advisory", amounts}).detail(),
              "advisory size=small budget=$12.00(default) spent=$0.00 projected=$3.46");
}

TEST_F(BudgetProjectionTest, TheCeilingIsTheHighestAffordablePositionNeverBelowTheFloor) {
    const std::vector<tiers::models::Rung>& ladder = tiers::models::ladder(*manifest);
    // The prices below need positions 0, 1 and 2, and a shorter ladder would make the expected
    // position 2 impossible.
    ASSERT_GE(ladder.size(), 3u);
    // Every rung priced from history: affordable, too dear, affordable again, then too dear.
    for (std::size_t i = 0; i < ladder.size(); ++i) prices.emplace_back(ladder[i], i == 0 || i == 2 ? 1.0 : 50.0);
    rungs = {{"implementer", ladder[0]}, {"reviewer", ladder[0]}};
    write_history();
    // Budget 6, nothing spent, two hops: 3.0 a hop. An affordable rung above a dear one counts.
    EXPECT_EQ(ceiling_position(session, "implementer", "claude", resolver), 2);
    // The reviewer's floor is the standard preset.
    const int standard = *tiers::models::position(manifest->presets.at("standard"), manifest.get());
    // The reviewer is the last hop and has the whole 6 to itself. Rungs at 50 are still out of
    // reach, so position 2 holds unless the floor is higher.
    EXPECT_EQ(ceiling_position(session, "reviewer", "claude", resolver), std::max(2, standard));
    // Overspent: nothing is affordable, the ceiling is 0 or the floor's position.
    spend(100.0);
    // The implementer shows the case without a raised floor: the ceiling drops to the lowest rung
    // rather than to no value.
    EXPECT_EQ(ceiling_position(session, "implementer", "claude", resolver), 0);
    const int max_position = *tiers::models::position(manifest->presets.at("max"), manifest.get());
    // The analyst's floor is the max preset, which wins over an exhausted budget.
    EXPECT_EQ(ceiling_position(session, "analyst", "claude", resolver), max_position);
}

}  // namespace
}  // namespace zembrel::tiers::budget
