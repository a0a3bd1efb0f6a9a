/*
 * Follows the way from a role and an agent to a command line: the configured tier is looked up, an
 * override may raise it, the tier becomes flags, and these are joined with the agent's program and
 * common options. Functions that take a document get one parsed from text, while those that load
 * settings themselves read a templates.toml written into the sandbox. Expected flags for Claude
 * come mostly from the manifest's presets, so they follow the manifest, whereas those for Codex
 * and Cursor are spelled out. Further tests cover how tiers are ranked, how a requested model and
 * effort are combined, and when a raise is refused.
 */
#include "zembrel/config/tiers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/config/toml.hpp"
#include "zembrel/tiers/models_flags.hpp"
#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::config {
namespace {

using testing::SandboxTest;

// The flags of a preset of the manifest the tests run with.
std::string preset_flags(std::string_view tier) { return tiers::models::flags_for(*tiers::models::preset_rung(tier)); }

// The text is parsed directly, so tests that pass a document need no file on disk.
toml::table doc_of(std::string_view text) { return parse_toml(text, "templates.toml"); }

class ConfigTiers : public SandboxTest {
protected:
    // Needed for functions called without a document, such as tier_flags, tier_rung and
    // compose_selection, which find their settings in this file.
    void write_templates(const std::string& text) const {
        sandbox.write_file("home/.config/zembrel/templates.toml", text);
    }
};

TEST_F(ConfigTiers, FlagsComeFromTheUserTableThenTheManifestThenTheBuiltInTable) {
    // An empty table stands for a user who has configured nothing.
    const toml::table none;
    EXPECT_EQ(known_tiers("codex", none), (std::set<std::string, std::less<>>{"deep", "light", "max", "standard"}));
    EXPECT_EQ(_tier_flags("codex", none, "light"), "--model gpt-5.5 -c model_reasoning_effort=low");
    EXPECT_EQ(_tier_flags("cursor", none, "standard"), "--model claude-sonnet-5-thinking-medium");
    EXPECT_EQ(_tier_flags("claude", none, "deep"), preset_flags("deep"));
    // An unknown agent or tier gives empty flags here, whereas _assemble throws MissingKey for the
    // same input.
    EXPECT_EQ(_tier_flags("gemini", none, "deep"), "");
    EXPECT_EQ(_tier_flags("codex", none, "turbo"), "");
    EXPECT_EQ(_tier_flags("claude", none, "turbo"), "");

    // This exact text under Claude's max is passed over in favour of the manifest. The same text
    // under deep, or under max for Codex, is used as written. The other entries show that user
    // values are taken literally: an empty light stays empty, and the double space in standard is
    // not tidied.
    const std::string stale = "--model claude-opus-5 --effort high";
    const toml::table doc = doc_of("[agents.claude.tiers]\nmax = \"" + stale + "\"\ndeep = \"" + stale +
                                   "\"\nlight = \"\"\nstandard = \"--model  claude-opus-5 --effort high\"\n"
                                   "[agents.codex.tiers]\nmax = \"" + stale + "\"\nturbo = \"--model x\"\n");
    EXPECT_EQ(_tier_flags("claude", doc, "max"), preset_flags("max"));  // the stale seeded value yields
    EXPECT_EQ(_tier_flags("claude", doc, "deep"), stale);
    EXPECT_EQ(_tier_flags("claude", doc, "light"), "");
    EXPECT_EQ(_tier_flags("claude", doc, "standard"), "--model  claude-opus-5 --effort high");
    EXPECT_EQ(_tier_flags("codex", doc, "max"), stale);
    // The user's turbo joins the four built-in names for Codex. Claude's table only redefines
    // existing names, so its count stays at four.
    EXPECT_EQ(known_tiers("codex", doc).size(), 5u);
    EXPECT_EQ(known_tiers("claude", doc).size(), 4u);

    // A value that is not text is refused instead of being converted, unlike a number given as a
    // role's tier, which is reported as an unknown tier.
    EXPECT_THROW(_tier_flags("codex", doc_of("[agents.codex.tiers]\nmax = 5\n"), "max"), InvalidValue);

    write_templates("[agents.codex.tiers]\nlight = \"--model mine\"\n");
    EXPECT_EQ(tier_flags("codex", "light"), "--model mine");
    write_templates("[agents\n");
    EXPECT_THROW(tier_flags("codex", "light"), InvalidValue);
}

TEST_F(ConfigTiers, RequestableValuesAndScales) {
    // A tier defined under one agent can be requested for that agent only.
    const toml::table doc = doc_of("[agents.codex.tiers]\nturbo = \"--model x\"\n");
    const Requestable codex("codex", doc);
    const Requestable claude("claude", doc);
    EXPECT_TRUE(codex.contains("turbo"));
    EXPECT_FALSE(claude.contains("turbo"));
    // A spec names an exact model and effort instead of a tier. Claude accepts it, even with outer
    // spaces, if the manifest knows the model; Codex does not accept it at all.
    const std::string spec = tiers::models::spec_for(*tiers::models::preset_rung("deep"));
    EXPECT_TRUE(claude.contains(spec));
    EXPECT_TRUE(claude.contains("  " + spec + " "));
    EXPECT_FALSE(codex.contains(spec));
    EXPECT_FALSE(claude.contains("?/high"));
    EXPECT_FALSE(claude.contains("no-such-model/high"));
    // known_for lists the requested spec itself when it is acceptable and leaves it out when it is
    // not, so the set can be used to check that very request.
    EXPECT_EQ(claude.known_for(spec).count(spec), 1u);
    EXPECT_EQ(claude.known_for("?/high").count("?/high"), 0u);

    // Claude ranks a tier by the rung its flags select; two tiers with the same flags rank equal.
    const toml::table same = doc_of("[agents.claude.tiers]\ndeep = \"" + preset_flags("standard") + "\"\n");
    const std::unique_ptr<tiers::Scale> scale = tier_scale("claude", same);
    EXPECT_TRUE(scale->position("standard").has_value());
    // Deep was given the flags of standard, so both select the same rung and moving between them
    // is no raise.
    EXPECT_EQ(scale->position("deep"), scale->position("standard"));
    const toml::table unknown = doc_of("[agents.claude.tiers]\ndeep = \"--model nobody\"\n");
    // The model "nobody" matches no rung, so the tier has neither a position nor a floor to demote
    // to.
    EXPECT_EQ(tier_scale("claude", unknown)->position("deep"), std::nullopt);
    EXPECT_EQ(tier_scale("claude", unknown)->demote_floor("deep"), std::nullopt);
    // A table for Claude has no bearing on Codex, where max stands at position 3.
    EXPECT_EQ(tier_scale("codex", unknown)->position("max"), 3);

    EXPECT_EQ(tier_rung("codex", "max"), std::nullopt);
    EXPECT_EQ(tier_rung("claude", "deep"), tiers::models::preset_rung("deep"));
    write_templates("[agents.claude.tiers]\ndeep = \"--model 'unbalanced\"\n");
    // Flags with an open quote cannot be split into words. tier_rung answers with no rung, while
    // _flag_value throws for such text.
    EXPECT_EQ(tier_rung("claude", "deep"), std::nullopt);
}

TEST_F(ConfigTiers, ConfiguredTierTakesTheAgentTableThenRolesThenTheBuiltIns) {
    const toml::table none;
    // With nothing configured, each role must get the tier the built-in table gives it.
    for (const RoleTier& entry : ROLE_TIERS) EXPECT_EQ(_resolve_configured_tier(entry.role, "claude", none), entry.tier);
    EXPECT_EQ(_resolve_configured_tier("mystery", "claude", none), "standard");

    const toml::table doc = doc_of("[roles]\nreviewer = \"deep\"\n[agents.codex.roles]\nreviewer = \"light\"\n");
    // The agent's own roles table comes before the general one, so the same document gives Codex
    // light and Claude deep.
    EXPECT_EQ(_resolve_configured_tier("reviewer", "codex", doc), "light");
    EXPECT_EQ(_resolve_configured_tier("reviewer", "claude", doc), "deep");

    struct Refusal {
        std::string file;
        std::string agent;
        std::string message;
    };
    // An empty tier is refused, not treated as unset. Which names are known depends on the agent:
    // turbo defined for Claude does not help Codex in the second row, while in the third it is
    // defined for Codex and so appears in the list. The message names the table that held the
    // value and shows the number 3 as text.
    const std::vector<Refusal> refusals{
        {"[roles]\nplanner = \"\"\n", "claude",
         "Unknown tier '' for role 'planner' in [roles]. Known tiers: deep, light, max, standard"},
        {"[roles]\nplanner = \"turbo\"\n[agents.claude.tiers]\nturbo = \"x\"\n", "codex",
         "Unknown tier 'turbo' for role 'planner' in [roles]. Known tiers: deep, light, max, standard"},
        {"[agents.codex.roles]\nplanner = 3\n[agents.codex.tiers]\nturbo = \"x\"\n", "codex",
         "Unknown tier '3' for role 'planner' in [agents.codex.roles]. Known tiers: deep, light, max, standard, turbo"},
    };
    for (const Refusal& refusal : refusals) {
        try {
            _resolve_configured_tier("planner", refusal.agent, doc_of(refusal.file));
            ADD_FAILURE() << refusal.file;
        } catch (const InvalidValue& error) {
            EXPECT_EQ(error.what(), refusal.message);
        }
    }
}

// One row of the command table. The name becomes part of the test's name, so it has to be unique
// and made of characters GoogleTest allows there.
struct CommandCase {
    const char* name;
    std::string role;
    std::string agent;
    std::string file;
    std::vector<std::pair<std::string, std::string>> overrides;  // as a saver session holds them
    std::string expected;  // "{tier}" is replaced by preset flags below
};

class ResolvesCommands : public SandboxTest, public ::testing::WithParamInterface<CommandCase> {};

std::string expand(std::string text) {
    for (const std::string_view tier : TIER_NAMES) {
        const std::string marker = "{" + std::string(tier) + "}";
        // The search restarts at the beginning after each replacement, so repeated markers are all
        // filled in. It ends because the flags put in do not contain the marker again.
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
            text.replace(at, marker.size(), preset_flags(tier));
        }
    }
    return text;
}

TEST_P(ResolvesCommands, AsTheWorkedExamplesSay) {
    const CommandCase& c = GetParam();
    const toml::table doc = doc_of(c.file);
    tiers::RoleValues overrides;
    for (const auto& [role, tier] : c.overrides) overrides[role] = tier;
    // Without overrides the option is null, not a pointer to an empty map, so these rows run as if
    // no session were involved. The map is declared outside the options because they only point to
    // it.
    const TierOptions options{.overrides = c.overrides.empty() ? nullptr : &overrides};
    std::string got;
    try {
        got = _resolve_command(c.role, c.agent, doc, options);
    } catch (const InvalidValue& error) {
        got = std::string("error: ") + error.what();
    }
    EXPECT_EQ(got, expand(c.expected));
}

// Program, flags and common options are joined by single spaces, and an empty part is dropped with
// its space: an empty common leaves no trailing blank, and an empty program lets the line start
// with the flags. A blank part is kept, so a common of two spaces ends the line with three.
// Overrides can raise but not lower: the reviewer asking for light still runs at medium effort. An
// override naming a tier the agent lacks is ignored, while the same name in the configuration is
// an error. A program that is not text is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolvesCommands,
    ::testing::Values(
        CommandCase{"CodexResearcher", "researcher", "codex", "", {},
                    "codex --model gpt-5.5 -c model_reasoning_effort=low --sandbox workspace-write -a never"},
        CommandCase{"SaverOverrideRaises", "implementer", "codex", "", {{"implementer", "deep"}},
                    "codex --model gpt-5.6-terra -c model_reasoning_effort=high --sandbox workspace-write -a never"},
        CommandCase{"EmptyCommonIsDropped", "analyst", "cursor", "[roles]\nanalyst = \"deep\"\n[agents.cursor]\ncommon = \"\"\n",
                    {}, "cursor-agent --model claude-opus-5-thinking-high"},
        CommandCase{"UserTier", "planner", "claude",
                    "[roles]\nplanner = \"turbo\"\n[agents.claude.tiers]\nturbo = \"--model claude-opus-5 --effort high\"\n",
                    {}, "claude --model claude-opus-5 --effort high --permission-mode auto"},
        CommandCase{"UserTierUnknownToAnotherAgent", "planner", "codex",
                    "[roles]\nplanner = \"turbo\"\n[agents.claude.tiers]\nturbo = \"--model claude-opus-5 --effort high\"\n",
                    {}, "error: Unknown tier 'turbo' for role 'planner' in [roles]. Known tiers: deep, light, max, standard"},
        CommandCase{"StaleSeededMaxYieldsToTheManifest", "conductor", "claude",
                    "[agents.claude.roles]\nconductor = \"max\"\n[agents.claude.tiers]\nmax = \"--model claude-opus-5 --effort high\"\n",
                    {}, "claude {max} --permission-mode auto"},
        CommandCase{"OverrideBelowTheFloorIsRefused", "reviewer", "codex", "", {{"reviewer", "light"}},
                    "codex --model gpt-5.6-terra -c model_reasoning_effort=medium --sandbox workspace-write -a never"},
        CommandCase{"EmptyProgram", "chief", "claude", "[agents.claude]\ncommand = \"\"\n", {},
                    "{standard} --permission-mode auto"},
        CommandCase{"BlankPartsAreKept", "chief", "codex", "[agents.codex]\ncommon = \"  \"\n", {},
                    "codex --model gpt-5.6-terra -c model_reasoning_effort=medium   "},
        CommandCase{"UnknownAgentGetsOnlyItsFlags", "chief", "gemini", "[agents.gemini.tiers]\nstandard = \"--fast\"\n", {},
                    "--fast"},
        CommandCase{"AnalystOverrideMustRaise", "analyst", "codex", "", {{"analyst", "deep"}},
                    "codex --model gpt-5.6-terra -c model_reasoning_effort=high --sandbox workspace-write -a never"},
        CommandCase{"OverrideOfAnotherAgentsTierIsIgnored", "implementer", "codex", "[agents.claude.tiers]\nturbo = \"x\"\n",
                    {{"implementer", "turbo"}},
                    "codex --model gpt-5.6-terra -c model_reasoning_effort=medium --sandbox workspace-write -a never"},
        CommandCase{"ProgramThatIsNotText", "chief", "codex", "[agents.codex]\ncommand = 5\n", {},
                    "error: Invalid value for 'command' in [agents.codex]: expected text, got 5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTiers, SessionOverridesApplyOnlyInSaverMode) {
    const tiers::SessionRef session{(sandbox.root() / "project").string(), std::nullopt};
    // The overrides are stored for the session and found again below through the same reference.
    tiers::set_override(session, "implementer", "deep");
    tiers::set_override(session, "reviewer", "light");
    const std::string medium = "codex --model gpt-5.6-terra -c model_reasoning_effort=medium --sandbox workspace-write -a never";
    const std::string high = "codex --model gpt-5.6-terra -c model_reasoning_effort=high --sandbox workspace-write -a never";
    const toml::table none;
    // The stored override has no effect yet, because saver mode has not been switched on.
    EXPECT_EQ(_resolve_command("implementer", "codex", none, {.session = &session}), medium);
    ::setenv("ZEMBREL_SAVER", "1", 1);
    EXPECT_EQ(_resolve_command("implementer", "codex", none, {.session = &session}), high);
    // Light lies below the tier configured for the reviewer, so even in saver mode it changes
    // nothing.
    EXPECT_EQ(_resolve_command("reviewer", "codex", none, {.session = &session}), medium);
    EXPECT_EQ(resolved_tier("implementer", "codex", session), "deep");
    EXPECT_EQ(resolved_tier("chief", "codex", session), "standard");
}

TEST_F(ConfigTiers, AnExactSelectionOverrideRunsWithTheManifestsFlags) {
    const tiers::models::Rung deep = *tiers::models::preset_rung("deep");
    tiers::RoleValues overrides;
    overrides["implementer"] = tiers::models::spec_for(deep);
    const toml::table none;
    // The spec is returned as it was given, not translated into the name of the preset it was
    // taken from.
    EXPECT_EQ(_resolve_tier("implementer", "claude", none, {.overrides = &overrides}), tiers::models::spec_for(deep));
    EXPECT_EQ(_resolve_command("implementer", "claude", none, {.overrides = &overrides}),
              "claude " + tiers::models::flags_for(deep) + " --permission-mode auto");
}

// One request to change a selection. A field without a value means that part was not asked for,
// which differs from asking for an empty one.
struct SelectionCase {
    const char* name;
    std::optional<std::string> tier;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string expected;  // M and E: the implementer's current model and effort
};

class ComposesSelections : public SandboxTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ComposesSelections, ForClaude) {
    const SelectionCase& c = GetParam();
    // With nothing configured the implementer runs at standard, so that preset supplies the
    // current model and effort.
    const tiers::models::Rung current = *tiers::models::preset_rung("standard");
    std::string expected = c.expected;
    // The markers are single capital letters, so other text in a row must not contain an M or an
    // E. The effort is looked for after the model has been put in, which means the model's name
    // must not contain a capital E either.
    if (const auto at = expected.find('M'); at != std::string::npos) expected.replace(at, 1, current.model);
    if (const auto at = expected.find('E'); at != std::string::npos) expected.replace(at, 1, current.effort.value_or(""));
    EXPECT_EQ(compose_selection("implementer", "claude", c.tier, c.model, c.effort).value_or("(none)"), expected);
    // For Codex the tier is returned unchanged, and the model and effort have no influence on it.
    EXPECT_EQ(compose_selection("implementer", "codex", c.tier, c.model, c.effort), c.tier);
}

// A model or an effort takes precedence over a tier: deep with effort high gives the current model
// at high, not the model of deep. A model asked for alone keeps the current effort, unless it has
// no efforts or is unknown; then its name stands alone without a slash.
INSTANTIATE_TEST_SUITE_P(
    Table, ComposesSelections,
    ::testing::Values(SelectionCase{"TierAlone", "deep", std::nullopt, std::nullopt, "deep"},
                      SelectionCase{"Nothing", std::nullopt, std::nullopt, std::nullopt, "(none)"},
                      SelectionCase{"EffortOnly", std::nullopt, std::nullopt, "high", "M/high"},
                      SelectionCase{"EffortIgnoresTheTier", "deep", std::nullopt, "high", "M/high"},
                      SelectionCase{"ModelAndEffort", std::nullopt, "claude-opus-5", "medium", "claude-opus-5/medium"},
                      SelectionCase{"ModelKeepsTheCurrentEffort", std::nullopt, "claude-opus-5", std::nullopt,
                                    "claude-opus-5/E"},
                      SelectionCase{"ModelWithoutEfforts", std::nullopt, "claude-haiku-5-5", std::nullopt, "claude-haiku-5-5"},
                      SelectionCase{"UnknownModel", std::nullopt, "mystery", std::nullopt, "mystery"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTiers, SelectionsFallBackToRecommendedEffortsAndUnknownRungs) {
    // The researcher runs a model without efforts: a model asked for gets its recommended effort.
    EXPECT_EQ(compose_selection("researcher", "claude", std::nullopt, "claude-opus-5", std::nullopt),
              "claude-opus-5/" + *tiers::models::effort_recommendation("claude-opus-5"));
    write_templates("[agents.claude.tiers]\nstandard = \"--model nobody\"\n");
    // The configured flags name a model the manifest does not know, so the current model is
    // written as "?". The result is still composed, and it is the decision below that turns it
    // down.
    EXPECT_EQ(compose_selection("implementer", "claude", std::nullopt, std::nullopt, "high"), "?/high");
    const tiers::Decision refused = tier_decision("implementer", "claude", "?/high");
    EXPECT_EQ(refused.reason, "unknown tier");
}

TEST_F(ConfigTiers, TierDecisionsApplyTheRaiseRules) {
    const tiers::Decision unjustified = tier_decision("implementer", "codex", "deep");
    // Going from standard to deep needs a reason. Without one nothing is applied, but the decision
    // still records that a raise was asked for.
    EXPECT_EQ(unjustified.applied, std::nullopt);
    EXPECT_EQ(unjustified.reason, "unjustified raise");
    EXPECT_TRUE(unjustified.raised);
    // The same request with a reason given is applied.
    const tiers::Decision justified = tier_decision("implementer", "codex", "deep", {.why = "contested"});
    EXPECT_EQ(justified.applied, "deep");
    // Asking for nothing and asking for an unknown tier are told apart by their reasons, so a
    // caller can report them differently.
    EXPECT_EQ(tier_decision("implementer", "codex", std::nullopt).reason, "no override");
    EXPECT_EQ(tier_decision("implementer", "codex", "turbo").reason, "unknown tier");
}

TEST_F(ConfigTiers, ModelAndEffortOfFlagsAndCommands) {
    EXPECT_EQ(command_tune("claude --model claude-opus-5 --effort high --permission-mode auto"),
              (ModelEffort{"claude-opus-5", "high"}));
    // An open quote, a flag with no word after it and the form with an equals sign all give an
    // empty result instead of an error. The value is recognised only as a separate word following
    // the flag.
    EXPECT_EQ(command_tune("claude --model 'open"), (ModelEffort{}));
    EXPECT_EQ(command_tune("claude --model"), (ModelEffort{}));
    EXPECT_EQ(command_tune("claude --model=x"), (ModelEffort{}));
    EXPECT_EQ(tier_model_effort("any", "cursor", "light"), (ModelEffort{"composer-2.5", std::nullopt}));
    // Codex carries its effort inside a -c option and not behind --effort, so only the model is
    // reported. The role "any" is in no table, and the tier alone is enough to find the flags.
    EXPECT_EQ(tier_model_effort("any", "codex", "standard"), (ModelEffort{"gpt-5.6-terra", std::nullopt}));
    EXPECT_EQ(tier_model_effort("any", "gemini", "light"), (ModelEffort{}));
    // The lower-level reader throws on an open quote, where command_tune gives an empty result for
    // the same mistake.
    EXPECT_THROW(_flag_value("--model 'x", "--model"), InvalidValue);
}

}  // namespace
}  // namespace zembrel::config
