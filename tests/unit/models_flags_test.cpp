/*
 * Checks how a rung is turned into text and back, both as a "model/effort" spec and as "--model
 * ... --effort ..." flags, and how commands and tier names are judged against a manifest. The
 * plain tests hand a manifest pointer to each call, so nothing is read from the home directory.
 * The fixture tests call functions that take no manifest, so the override written in SetUp has to
 * be on disk before their first call. Reading back gives nullopt for text that is not a legal rung
 * of the manifest.
 */
#include "zembrel/tiers/models_flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/models_fixture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/tiers/models_loader.hpp"

namespace zembrel::tiers::models {
namespace {

using testing::ALPHA_BETA;

// Parsed on first use and shared by the tests of this file. A test that needs to alter the
// manifest must work on a copy.
const Manifest& alpha_beta() {
    static const Manifest manifest = testing::parse_manifest(ALPHA_BETA);
    return manifest;
}

TEST(ModelsFlags, SpecTextsReadBackOnlyAsLegalRungs) {
    const Manifest* m = &alpha_beta();
    EXPECT_EQ(spec_for(Rung{"beta", std::nullopt}), "beta");
    EXPECT_EQ(spec_for(Rung{"alpha", "low"}), "alpha/low");
    // An effort of "" keeps its slash, so the text stays distinct from that of a rung with no
    // effort.
    EXPECT_EQ(spec_for(Rung{"alpha", ""}), "alpha/");
    struct Case {
        std::string text;
        std::optional<Rung> rung;
    };
    // Blanks around the whole text are dropped, those beside the slash are not. "alpha/mid/x" is
    // read as model "alpha" with effort "mid/x", which alpha does not list.
    const std::vector<Case> cases = {
        {" alpha/mid \t", Rung{"alpha", "mid"}},
        {"beta", Rung{"beta", std::nullopt}},
        {"beta/", std::nullopt},  // the empty effort is not none
        {"alpha", std::nullopt},  // a model with efforts needs one
        {"alpha / mid", std::nullopt},
        {"alpha/mid/x", std::nullopt},
        {"gamma/low", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_spec(c.text, m), c.rung) << c.text;
}

TEST(ModelsFlags, ParseSpecSplitsAtTheFirstSlashAndKeepsBlanksBesideIt) {
    // The model lists the odd efforts "", "e/x" and " e", so each split gives a legal rung and the
    // result shows where the text was cut, not just that it was refused.
    const Manifest m = testing::parse_manifest(std::string(ALPHA_BETA) + R"(
        [models.m]
        price_in = 1
        price_out = 1
        context = 1
        swebench = 1
        efforts = ["e", "", "e/x", " e"]
        [efforts.e]
        volume = 1
        weight = 0
        [efforts.""]
        volume = 1
        weight = 0
        [efforts."e/x"]
        volume = 1
        weight = 0
        [efforts." e"]
        volume = 1
        weight = 0
    )");
    EXPECT_EQ(parse_spec(" m/e ", &m), (Rung{"m", "e"}));
    EXPECT_EQ(parse_spec("m/", &m), (Rung{"m", ""}));
    EXPECT_EQ(parse_spec("m/e/x", &m), (Rung{"m", "e/x"}));
    // The model part here is "m " with its trailing blank, which is no model of the manifest.
    EXPECT_EQ(parse_spec("m / e", &m), std::nullopt);
    EXPECT_EQ(parse_spec("m/ e", &m), (Rung{"m", " e"}));
}

TEST(ModelsFlags, FlagStringsAreWrittenAndReadBack) {
    const Manifest* m = &alpha_beta();
    EXPECT_EQ(flags_for(Rung{"alpha", "mid"}), "--model alpha --effort mid");
    EXPECT_EQ(flags_for(Rung{"beta", std::nullopt}), "--model beta");
    // Flags have no form for an empty effort, so it is written like none, unlike in spec_for.
    EXPECT_EQ(flags_for(Rung{"beta", ""}), "--model beta");
    struct Case {
        std::string flags;
        std::optional<Rung> rung;
    };
    // The first --model counts: with beta before alpha, "--effort low" is paired with beta, which
    // has no efforts, and the result is nullopt. A missing value, an unclosed quote and the
    // "--model=beta" form give nullopt too.
    const std::vector<Case> cases = {
        {"-x --model alpha -y --effort high --z", Rung{"alpha", "high"}},
        {"--model 'beta'", Rung{"beta", std::nullopt}},
        {"--model beta --model alpha --effort low", std::nullopt},
        {"--model alpha --model beta", std::nullopt},
        {"--model", std::nullopt},
        {"--model=beta", std::nullopt},
        {"--model 'beta", std::nullopt},
        {"--model alpha", std::nullopt},
        {"--effort low", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(rung_of_flags(c.flags, m), c.rung) << c.flags;
    EXPECT_EQ(rung_of_flags("--model beta --model alpha", m), (Rung{"beta", std::nullopt}));
}

TEST(ModelsFlags, RecommendsTheModelsOwnEffortElseItsLast) {
    Manifest m = alpha_beta();
    EXPECT_EQ(effort_recommendation("alpha", &m), "high");
    m.models.at("alpha").recommended_effort = "mid";
    EXPECT_EQ(effort_recommendation("alpha", &m), "mid");
    // "turbo" is not among alpha's efforts, so the recommendation falls back to the last one
    // listed.
    m.models.at("alpha").recommended_effort = "turbo";
    EXPECT_EQ(effort_recommendation("alpha", &m), "high");
    EXPECT_EQ(effort_recommendation("beta", &m), std::nullopt);
    EXPECT_EQ(effort_recommendation("gamma", &m), std::nullopt);
    EXPECT_EQ(preset_rung("deep", &m), (Rung{"beta", std::nullopt}));
    EXPECT_EQ(preset_rung("Deep", &m), std::nullopt);
}

class ModelsFlagsLoaded : public testing::SandboxTest {
protected:
    void SetUp() override {
        // The shipped manifest plus a model "m1" that lists only "low", and one named like a preset.
        sandbox.write_file("home/.config/zembrel/models.toml", R"(
            [models.m1]
            price_in = 1
            price_out = 1
            context = 1
            swebench = 1
            efforts = ["low"]
            [models.light]
            price_in = 1
            price_out = 1
            context = 1
            swebench = 1
        )");
    }
};

TEST_F(ModelsFlagsLoaded, CheckCommandReportsUnsafeAndUnknownModelFlags) {
    struct Case {
        std::string command;
        std::optional<std::string> problem;
    };
    // The model value is judged first, so 'a;b' hides the bad effort after it. An effort known to
    // the manifest is accepted for a model that is not, since there is no list to hold it against.
    // Values are quoted as Python's repr does: a line end shows as \n, and a value with a single
    // quote in it gets double quotes.
    const std::vector<Case> cases = {
        {"claude --model 'a;b' --effort zzz", "unsafe --model value 'a;b'"},
        {"claude --model m1 --effort zzz", "unknown --effort value 'zzz'"},
        {"claude --effort zzz", "unknown --effort value 'zzz'"},
        {"claude --model m1 --effort high", "--effort high is not available on m1"},
        {"claude --model m1 --effort low", std::nullopt},
        {"claude --model unknown-model --effort high", std::nullopt},
        {"claude --permission-mode auto", std::nullopt},
        {"claude --model 'a b'", "unsafe --model value 'a b'"},
        {"claude --model .hidden", "unsafe --model value '.hidden'"},
        {"claude --model 'm1\n'", "unsafe --model value 'm1\\n'"},
        {"claude --model ''", "unsafe --model value ''"},
        {"claude --model \"it's\"", "unsafe --model value \"it's\""},
        {"claude --model m1 --effort", std::nullopt},
        {"claude --model 'm1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(check_command(c.command), c.problem) << c.command;
}

TEST_F(ModelsFlagsLoaded, TierFlagsPreferAPresetNameOverAModelOfTheSameId) {
    const ManifestPtr m = load();
    // Read as a spec, "light" would be the model of that name and give "--model light"; the
    // preset's own flags are expected instead.
    EXPECT_EQ(tier_flags("light"), flags_for(m->presets.at("light")));
    EXPECT_EQ(tier_flags("m1/low"), "--model m1 --effort low");
    EXPECT_EQ(tier_flags(" m1/low"), "--model m1 --effort low");
    EXPECT_EQ(tier_flags("m1/high"), std::nullopt);
    EXPECT_EQ(tier_flags("nothing"), std::nullopt);
}

}  // namespace
}  // namespace zembrel::tiers::models
