/*
 * Checks the text that announces a planned dispatch, from its parts to the whole. The label is
 * shortened, the chain of roles is projected from the first one, and each role's tier is turned
 * into a model and effort. compose then joins these into a header, one line per role and a closing
 * note.
 */
#include "zembrel/handoff/planline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/config/tiers.hpp"
#include "zembrel/config/toml.hpp"

namespace zembrel::handoff::planline {
namespace {

using ::testing::ElementsAre;

TEST(PlanLineLabel, CollapsesAndCutsAtSixtyCharacters) {
    const std::string sixty(60, 'x');
    EXPECT_EQ(_label(sixty), sixty);
    // 61 characters are cut to 59 plus the ellipsis, so the result is 60 long again.
    EXPECT_EQ(_label(sixty + "y"), std::string(59, 'x') + "\u2026");
    EXPECT_EQ(_label(std::string(58, 'x') + " yy"), std::string(58, 'x') + "\u2026");  // the cut's blank goes
    EXPECT_EQ(_label("  a\n\tb  "), "a b");
    EXPECT_EQ(_label(std::string(60, 'x') + "\u00e9"), std::string(59, 'x') + "\u2026");  // characters, not bytes
}

TEST(PlanLineChain, FollowsThePipelineOnce) {
    EXPECT_THAT(_projected_chain("conductor"),
                ElementsAre("conductor", "researcher", "planner", "principal", "implementer", "reviewer"));
    EXPECT_THAT(_projected_chain("analyst"), ElementsAre("analyst", "implementer", "reviewer"));
    EXPECT_THAT(_projected_chain("chief"), ElementsAre("chief"));
    // A role the pipeline does not know still gets a line of its own; only an empty name gives an
    // empty chain.
    EXPECT_THAT(_projected_chain("stranger"), ElementsAre("stranger"));
    EXPECT_TRUE(_projected_chain("").empty());
}

class PlanLineTest : public testing::SandboxTest {};

TEST_F(PlanLineTest, ComposesTheHeaderTheRoleLinesAndTheNote) {
    const toml::table doc = config::_load_templates_dict();
    // The expected tiers come from the same functions and templates, so the test pins the layout
    // and survives a change of the default tiers.
    const auto shown = [&](const std::string& role) {
        return _display_tier("claude", config::_resolve_configured_tier(role, "claude", doc));
    };
    const std::string text =
        compose({.root = (sandbox.root() / "p").string(), .dispatch_role = "principal", .agent = "claude", .label = "a\n  b"});
    // Role lines are indented by the 7 columns of "[plan] ", and names are padded to 13:
    // "reviewer" gets 5 blanks.
    EXPECT_EQ(text, "[plan] a b -> principal\n"
                    "       principal    " + shown("principal") + "\n"
                    "       implementer  " + shown("implementer") + "\n"
                    "       reviewer     " + shown("reviewer") + "\n"
                    "       roles after the first are projections - the chain is not fixed");
    // An empty label leaves its two surrounding blanks, and a chain of one role has no
    // projections, so the note is left out.
    EXPECT_EQ(compose({.root = (sandbox.root() / "p").string(), .dispatch_role = "chief", .agent = "claude", .label = ""}),
              "[plan]  -> chief\n       chief        " + shown("chief"));
}

TEST_F(PlanLineTest, DisplaysTheModelWithoutItsPrefixAndTheEffort) {
    sandbox.write_file("home/.config/zembrel/templates.toml",
                       "[agents.codex.tiers]\nfast = \"--model claude-x --effort high\"\nbare = \"--model gpt-9\"\n"
                       "plain = \"--sandbox none\"\ndangling = \"--effort\"\n");
    // "claude-x" loses its "claude-" and the effort follows a slash.
    EXPECT_EQ(_display_tier("codex", "fast"), "x/high");
    EXPECT_EQ(_display_tier("codex", "bare"), "gpt-9");
    // Without a model or an effort value to show, the tier's own name stands in, also when
    // --effort ends the line with nothing after it.
    EXPECT_EQ(_display_tier("codex", "plain"), "plain");
    EXPECT_EQ(_display_tier("codex", "dangling"), "dangling");
}

}  // namespace
}  // namespace zembrel::handoff::planline
