/*
 * Checks how tier guidance gets into prompt text: the fixed dispatch paragraph, the price table
 * built from a model manifest, and the replacement of token lines by either one. The tests before
 * the last pass a small alpha/beta manifest explicitly, so the expected table does not depend on
 * the machine's configuration. The last test passes none, which leaves the renderer to load one
 * itself, and uses a broken override file with a log capture to see when that happens.
 */
#include "zembrel/tiers/prompt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.hpp"
#include "support/models_fixture.hpp"
#include "support/sandbox.hpp"

namespace zembrel::tiers {
namespace {

// Parsed on first use and then shared by reference; static storage keeps the pointers handed to
// the renderer valid. A test that needs other presets or models changes a copy.
const tiers::models::Manifest& alpha_beta() {
    static const tiers::models::Manifest manifest = testing::parse_manifest(testing::ALPHA_BETA);
    return manifest;
}

// The alpha/beta table: standard is (alpha, high) at $1.77 a hop.
const std::string ALPHA_BETA_TABLE =
    "What each tier runs as on Claude, and what a hop at it costs (a seed estimate; other agents keep the tier "
    "names only):\n"
    "\n"
    "```\n"
    "light     alpha/low         $1/M in   ~$0.89/hop - 0.5x standard\n"
    "standard  alpha/high        $1/M in   ~$1.77/hop\n"
    "deep      beta              $0.5/M in   ~$0.79/hop - 0.4x standard\n"
    "max       beta              $0.5/M in   ~$0.79/hop - 0.4x standard\n"
    "```";

TEST(TierPrompt, TheDispatchBlockIsOneParagraphOfItsSixteenSentences) {
    // The exact byte count pins the wording, so an edit to the paragraph has to change this number
    // too.
    EXPECT_EQ(DISPATCH_TIER_BLOCK.size(), 2807u);
    EXPECT_EQ(DISPATCH_TIER_BLOCK.find('\n'), std::string_view::npos);
    EXPECT_EQ(DISPATCH_TIER_BLOCK.substr(0, 24), "Every `.done` marker you");
    EXPECT_NE(DISPATCH_TIER_BLOCK.find("- so \"it might help\" and \"this is important work\" are not reasons either. "),
              std::string_view::npos);
    EXPECT_EQ(dispatch_tier_block(&alpha_beta()), std::string(DISPATCH_TIER_BLOCK) + "\n\n" + ALPHA_BETA_TABLE);
}

TEST(TierPrompt, TheTableShowsEachPresetWithItsPriceCostAndRatio) {
    EXPECT_EQ(tier_table(&alpha_beta()), ALPHA_BETA_TABLE);

    tiers::models::Manifest m = alpha_beta();
    // In both added models the second price is five times the first, so a hop costs about 1.77
    // times the input price: 15 gives $26.55 and 0.8 gives $1.42. The table drops "claude-" at the
    // start of a name, which is why my-claude-y stays whole.
    m.models["claude-x"] = tiers::models::Model{"claude-x", 15, 75, 1, {}, 60, {}, ""};
    m.models["my-claude-y"] = tiers::models::Model{"my-claude-y", 0.8, 4, 1, {}, 60, {}, ""};
    m.presets["light"] = tiers::models::Rung{"claude-x", std::nullopt};
    m.presets["deep"] = tiers::models::Rung{"my-claude-y", std::nullopt};
    // A preset whose model is not in the manifest gets no row.
    m.presets["max"] = tiers::models::Rung{"gone", std::nullopt};
    // Without a standard preset there is nothing to compare with, so the remaining rows carry no
    // ratio.
    m.presets.erase("standard");
    EXPECT_EQ(tier_table(&m),
              "What each tier runs as on Claude, and what a hop at it costs (a seed estimate; other agents keep the "
              "tier names only):\n\n```\n"
              "light     x                 $15/M in   ~$26.55/hop\n"
              "deep      my-claude-y       $0.8/M in   ~$1.42/hop\n"
              "```");

    // No presets means no table, not even its heading, yet the dispatch block keeps its two
    // trailing newlines.
    m.presets.clear();
    EXPECT_EQ(tier_table(&m), "");
    EXPECT_EQ(dispatch_tier_block(&m), std::string(DISPATCH_TIER_BLOCK) + "\n\n");
}

TEST(TierPrompt, TokenLinesExpandWithTheirIndentAndBullet) {
    const tiers::models::Manifest* m = &alpha_beta();
    const std::string text = "Intro\n    - {{DISPATCH_TIER_BLOCK}}\n\t{{TIER_TABLE}}\nEnd\n";
    const std::string rendered = render_prompt(text, m);

    std::string expected = "Intro\n    - " + std::string(DISPATCH_TIER_BLOCK) + "\n\n";
    std::string table = ALPHA_BETA_TABLE;
    // Every further non-empty line is indented by four spaces and two for the bullet.
    std::string continued;
    std::size_t start = 0;
    while (start <= table.size()) {
        // The table has no final newline, so the last search finds nothing and the end is capped
        // at the table's size; start then passes that size and the loop stops.
        const std::size_t end = std::min(table.find('\n', start), table.size());
        const std::string line = table.substr(start, end - start);
        continued += (line.empty() ? "" : "      " + line) + "\n";
        start = end + 1;
    }
    expected += continued;
    start = 0;
    bool first = true;
    while (start <= table.size()) {
        const std::size_t end = std::min(table.find('\n', start), table.size());
        const std::string line = table.substr(start, end - start);
        // Without a bullet, the following lines repeat just the token's own tab, and blank lines
        // stay empty.
        expected += first ? "\t" + line + "\n" : (line.empty() ? "" : "\t" + line) + "\n";
        first = false;
        start = end + 1;
    }
    expected += "End\n";
    EXPECT_EQ(rendered, expected);
}

TEST(TierPrompt, OnlyLinesHoldingNothingButATokenAreReplaced) {
    const tiers::models::Manifest* m = &alpha_beta();
    // Near misses that must come back unchanged: trailing spaces, a star bullet, words around the
    // token, a carriage return before the newline, and a dash with no space after it.
    for (const std::string text : {"{{TIER_TABLE}}  \n", "* {{TIER_TABLE}}\n", "see {{TIER_TABLE}} here",
                                   "{{TIER_TABLE}}\r\nnext\r\n", "-{{TIER_TABLE}}"}) {
        EXPECT_EQ(render_prompt(text, m), text) << text;
    }
    // On a last line without a newline the token still expands, and no newline is added.
    EXPECT_EQ(render_prompt("{{TIER_TABLE}}", m), ALPHA_BETA_TABLE);
}

TEST(TierPrompt, ATextWithoutTokensIsCopiedWithoutLoadingTheManifest) {
    testing::Sandbox sandbox;
    testing::LogCapture log;
    sandbox.write_file("home/.config/zembrel/models.toml", "[broken\n");
    // The single closing brace keeps this from being a token; the carriage return and the byte
    // that is not valid UTF-8 must be copied through.
    const std::string text = "No tokens here.\r\n\xff odd bytes {{TIER_TABLE }\n";
    EXPECT_EQ(render_prompt(text), text);
    EXPECT_TRUE(log.lines.empty());  // loading would have warned about the unreadable override
    // A real token forces the load: the broken override is skipped with one warning and the table
    // still has its standard row.
    EXPECT_NE(render_prompt("{{TIER_TABLE}}").find("standard  sonnet-5/medium"), std::string::npos);
    EXPECT_EQ(log.count("Ignoring unreadable model manifest override"), 1u);
}

}  // namespace
}  // namespace zembrel::tiers
