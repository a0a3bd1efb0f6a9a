/*
 * Checks how a TOML document becomes a Manifest and how the rungs in it are priced and ordered.
 * The parsing tests pin conversions, defaults and the kind and wording of errors. The ladder tests
 * compare costs worked out by hand, then the full ladder of legal rungs and the shorter one left
 * after dominated rungs are dropped. A parsed Manifest already carries both lists, and the
 * position and floor of a rung are looked up in the shorter one.
 */
#include "zembrel/tiers/models.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zembrel/tiers/models_ladder.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/toml_doc.hpp"
#include "support/models_fixture.hpp"

namespace zembrel::tiers::models {
namespace {

using testing::ALPHA_BETA;
using testing::parse_manifest;

// Leaving out the effort gives nullopt, which is a different rung from one whose effort is "".
Rung rung(std::string model, std::optional<std::string> effort = std::nullopt) {
    return Rung{std::move(model), std::move(effort)};
}

TEST(ModelsParse, ReadsEveryFieldWithItsDefaultsAndConversions) {
    // Mixes value types on purpose: a price as a string, a context with a fraction, unknown keys
    // and tables that must be skipped, and one preset written as a table of its own instead of
    // inline.
    const Manifest m = parse_manifest(R"(
        other = 1
        [unrelated]
        x = 1
        [models.zeta]
        price_in = "3"
        price_out = 15
        context = 200000.9
        efforts = ["fast"]
        swebench = 70
        recommended_effort = "fast"
        colour = "ignored"
        [models.alpha]
        price_in = 1.5
        price_out = 2.5
        context = 8
        swebench = 60.5
        notes = "n"
        [efforts.fast]
        volume = 0.5
        weight = 1
        [presets]
        light = { model = "alpha" }
        standard = { model = "zeta", effort = "fast" }
        deep = { model = "zeta", effort = "fast" }
        [presets.max]
        model = "alpha"
    )");
    ASSERT_EQ(m.models.size(), 2u);
    EXPECT_EQ(m.models.begin()->first, "zeta");  // document order, not sorted
    const Model& zeta = m.models.at("zeta");
    EXPECT_EQ(zeta.price_in, 3.0);
    EXPECT_EQ(zeta.price_out, 15.0);
    // The fraction is cut off: 200000.9 gives 200000, where rounding would give 200001.
    EXPECT_EQ(zeta.context, 200000);
    EXPECT_EQ(zeta.efforts, std::vector<std::string>{"fast"});
    EXPECT_EQ(zeta.recommended_effort, "fast");
    EXPECT_EQ(zeta.notes, "");
    EXPECT_EQ(m.models.at("alpha").efforts, std::vector<std::string>{});
    EXPECT_EQ(m.models.at("alpha").recommended_effort, std::nullopt);
    EXPECT_EQ(m.models.at("alpha").notes, "n");
    const Effort& fast = m.efforts.at("fast");
    // A single volume serves as both ends of the range.
    EXPECT_EQ(fast.volume_min, 0.5);
    EXPECT_EQ(fast.volume_max, 0.5);
    EXPECT_EQ(fast.guidance, "");
    EXPECT_EQ(m.presets.at("light"), rung("alpha"));
    EXPECT_EQ(m.presets.at("max"), rung("alpha"));
    // No [budget]: every seed default.
    EXPECT_EQ(m.budget, (BudgetSeed{3, 3, 2000000, {}, {}, 0.1, 1.25}));
}

TEST(ModelsParse, RefusesFaultyDocumentsWithTheirMessages) {
    // A sound base for the faulty documents: "m" must be given the effort "e", and "plain" must
    // have none.
    const std::string models = R"(
        [models.m]
        price_in = 1
        price_out = 2
        context = 3
        efforts = ["e"]
        swebench = 4
        [models.plain]
        price_in = 1
        price_out = 2
        context = 3
        swebench = 4
        [efforts.e]
        volume = 1
        weight = 1
    )";
    // Ends inside [presets], so a line appended directly after it, such as the one for "turbo",
    // becomes one more preset.
    const std::string presets = R"(
        [presets]
        light = { model = "plain" }
        standard = { model = "m", effort = "e" }
        deep = { model = "m", effort = "e" }
        max = { model = "m", effort = "e" }
    )";
    struct Case {
        std::string document;
        std::string kind;
        std::string message;
    };
    // Each document has one fault added to the sound parts or one part left out. An empty message
    // means that only the kind of error is compared. For model "x" the message lists just the
    // efforts without an entry, in their order, including the 7 that is not a string.
    const std::vector<Case> cases = {
        {models, "InvalidValue", "[presets] is missing ['light', 'standard', 'deep', 'max']"},
        {models + R"([presets]
            light = { model = "m" }
            standard = { model = "plain" }
            deep = { model = "plain" }
            max = { model = "plain" })",
         "InvalidValue", "preset 'light' = ('m', None) is not a legal (model, effort) pair"},
        {models + R"([presets]
            light = { model = "plain", effort = "e" }
            standard = { model = "plain" }
            deep = { model = "plain" }
            max = { model = "plain" })",
         "InvalidValue", "preset 'light' = ('plain', 'e') is not a legal (model, effort) pair"},
        {models + presets + "turbo = { model = \"gone\" }\n", "InvalidValue",
         "preset 'turbo' = ('gone', None) is not a legal (model, effort) pair"},
        {models + "[models.x]\nprice_in = 1\nprice_out = 1\ncontext = 1\nswebench = 1\nefforts = [\"e\", \"ultra\", 7]\n" +
             presets,
         "InvalidValue", "model 'x' lists effort(s) with no [efforts] entry: ['ultra', 7]"},
        {"[models.x]\nprice_out = 1\ncontext = 1\n" + presets, "MissingKey", "'price_in'"},
        {models + "[presets]\nlight = { effort = \"e\" }\n", "MissingKey", "'model'"},
        {models + "[presets]\nlight = \"plain\"\n", "WrongType", ""},
        {models + presets + "[budget]\nmix = 5\n", "WrongType", ""},
        {models + presets + "[budget.mix]\ninput = \"lots\"\n", "InvalidValue",
         "could not convert string to float: 'lots'"},
        {models + presets + "[budget.default]\nsmall = nan\n", "InvalidValue", ""},
        {models + presets + "[efforts.e2]\nvolume = inf\nweight = 1\n", "InvalidValue", ""},
        {models + presets + "[budget]\nhop_tokens = nan\n", "InvalidValue", "cannot convert float NaN to integer"},
        {models + presets + "[budget]\nmin_history = [1]\n", "WrongType", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        std::string kind;
        std::string message;
        try {
            parse_manifest(c.document);
            // Reached only when the document is accepted; no case expects this kind, so the
            // comparison below then fails.
            kind = "nothing";
        } catch (const MissingKey& e) {
            kind = "MissingKey", message = e.what();
        } catch (const WrongType& e) {
            kind = "WrongType", message = e.what();
        } catch (const InvalidValue& e) {
            kind = "InvalidValue", message = e.what();
        }
        EXPECT_EQ(kind, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST(ModelsLadder, TheAlphaBetaManifestGivesItsCostsLadderAndFloors) {
    const Manifest m = parse_manifest(ALPHA_BETA);
    const Rung low = rung("alpha", "low"), mid = rung("alpha", "mid"), high = rung("alpha", "high");
    const Rung beta = rung("beta");
    EXPECT_DOUBLE_EQ(price_per_token("alpha", &m), 0.885 / 1000000);
    EXPECT_DOUBLE_EQ(price_per_token("beta", &m), 0.3925 / 1000000);
    // Each row holds a rung, its capability and its lowest, expected and highest cost. Beta costs
    // 2,000,000 times its token price, 2 x 0.3925 = 0.785, and without an effort its range is a
    // single value. Alpha at "high" comes to 2 x 0.885 = 1.77 in the same way; "low" is expected
    // to cost half of that and "mid" three quarters.
    const std::vector<std::tuple<Rung, double, double, double, double>> costs = {
        {low, 40, 0.708, 0.885, 1.062},
        {mid, 45, 1.062, 1.3275, 1.593},
        {high, 50, 1.416, 1.77, 2.655},
        {beta, 55, 0.785, 0.785, 0.785},
    };
    for (const auto& [r, cap, lowest, expected, highest] : costs) {
        SCOPED_TRACE(r.model + "/" + r.effort.value_or("None"));
        EXPECT_DOUBLE_EQ(capability(r, &m), cap);
        EXPECT_NEAR(expected_cost(r, &m, Which::volume_min), lowest, 1e-12);
        EXPECT_NEAR(expected_cost(r, &m), expected, 1e-12);
        EXPECT_NEAR(expected_cost(r, &m, Which::volume_max), highest, 1e-12);
    }
    EXPECT_EQ(full_ladder(m), (std::vector<Rung>{low, mid, high, beta}));
    // Beta has capability 55 and costs 0.785 at most, below the lowest cost of mid (1.062) and of
    // high (1.416), so it dominates both. Low stays in its own right, as it can cost as little as
    // 0.708.
    EXPECT_EQ(ladder(m), (std::vector<Rung>{low, high, beta}));  // mid dominated; high kept as a preset
    EXPECT_EQ(position(low, &m), 0);
    EXPECT_EQ(position(high, &m), 1);
    EXPECT_EQ(position(beta, &m), 2);
    EXPECT_EQ(position(mid, &m), std::nullopt);
    // The floor is one position down from the rung's own, and the bottom rung stays at 0.
    EXPECT_EQ(demote_floor(beta, &m), 1);
    EXPECT_EQ(demote_floor(high, &m), 0);
    EXPECT_EQ(demote_floor(low, &m), 0);
    // A rung that was dropped from the ladder has neither a position nor a floor, although it is
    // still legal to use.
    EXPECT_EQ(demote_floor(mid, &m), std::nullopt);
    EXPECT_TRUE(is_legal(mid, &m));
    EXPECT_FALSE(is_legal(rung("beta", ""), &m));
    EXPECT_FALSE(is_legal(rung("alpha"), &m));
}

// A manifest of models without efforts, named by their capability and prices.
std::string flat_models(const std::vector<std::tuple<std::string, double, double>>& models, const std::string& mix) {
    std::string doc;
    for (const auto& [id, swebench, price] : models) {
        doc += "[models." + id + "]\nprice_in = " + std::to_string(price) + "\nprice_out = " + std::to_string(price) +
               "\ncontext = 1\nswebench = " + std::to_string(swebench) + "\n";
    }
    const std::string first = std::get<0>(models.front());
    doc += "[presets]\n";
    for (const char* name : {"light", "standard", "deep", "max"}) doc += std::string(name) + " = { model = \"" + first + "\" }\n";
    return doc + "[budget.mix]\n" + mix + "\n";
}

TEST(ModelsLadder, OrdersTiesByDearerFirstThenIdAndKeepsEqualCostRivals) {
    // Equal capability: the dearer first; equal cost too: by model id. Equal single-valued costs
    // do not dominate each other.
    const Manifest m = parse_manifest(flat_models({{"b", 50, 1.0}, {"c", 50, 1.0}, {"a", 50, 1.0}, {"dear", 50, 2.0}},
                                                  "input = 1.0"));
    EXPECT_EQ(full_ladder(m), (std::vector<Rung>{rung("dear"), rung("a"), rung("b"), rung("c")}));
    // "dear" is beaten by the cheaper rungs of equal capability; "b" stays as the presets' rung.
    EXPECT_EQ(ladder(m), (std::vector<Rung>{rung("a"), rung("b"), rung("c")}));
}

TEST(ModelsLadder, AnEmptyMixMakesEveryCostZeroAndKeepsPresetsAndTheTop) {
    const Manifest m = parse_manifest(flat_models({{"weak", 10, 1.0}, {"mid", 20, 5.0}, {"top", 30, 9.0}}, ""));
    EXPECT_EQ(expected_cost(rung("top"), &m), 0.0);
    // At equal cost the more capable rung dominates, so top (30) beats both mid (20) and weak
    // (10). Weak survives because flat_models makes the first model the presets' rung.
    EXPECT_EQ(ladder(m), (std::vector<Rung>{rung("weak"), rung("top")}));
}

TEST(ModelsLadder, AManifestWithoutDerivationOrModelsHasEmptyLadders) {
    Manifest bare = parse_manifest(ALPHA_BETA);
    // With the derived lists gone, the lookups find nothing and say so. They do not work the lists
    // out again from the models.
    bare._ladder.clear();
    bare._full.clear();
    EXPECT_TRUE(ladder(bare).empty());
    EXPECT_EQ(position(rung("beta"), &bare), std::nullopt);
    EXPECT_EQ(demote_floor(rung("beta"), &bare), std::nullopt);
    EXPECT_TRUE(full_ladder(_derive(Manifest{})).empty());
}

TEST(ModelsLadder, AnEffortListedTwiceGivesTwoRungsAndThePositionOfTheFirst) {
    std::string doc(ALPHA_BETA);
    const std::string from = "efforts = [\"low\", \"mid\", \"high\"]";
    // The searched text must match the fixture's line exactly: if it is not found, replace throws
    // std::out_of_range.
    doc.replace(doc.find(from), from.size(), "efforts = [\"low\", \"low\", \"mid\", \"high\"]");
    const Manifest m = parse_manifest(doc);
    EXPECT_EQ(full_ladder(m).size(), 5u);
    // The two "low" rungs have the same capability and cost, so neither dominates the other and
    // both stay: the usual three become four.
    EXPECT_EQ(ladder(m).size(), 4u);
    EXPECT_EQ(position(rung("alpha", "low"), &m), 0);
}

}  // namespace
}  // namespace zembrel::tiers::models
