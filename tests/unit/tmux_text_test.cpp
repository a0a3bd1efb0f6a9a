/*
 * Checks the text rules that connect this code with tmux: a listing format and its parser, which
 * share the unit separator as delimiter, and the cleaning and quoting of values for options,
 * config files and formats. Plain tests compare exact strings. The two fixture tests hand escaped
 * text to a real tmux and require the original back, which catches quoting that looks right but
 * that tmux reads differently.
 */
#include "zembrel/backends/tmux/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace zembrel::backends::tmux::text {
namespace {

using testing::SandboxTest;

class TmuxTextTest : public SandboxTest {};
namespace fs = std::filesystem;

TEST(TmuxText, FieldFormatWrapsEachNameAndJoinsWithTheUnitSeparator) {
    EXPECT_EQ(field_format({"pane_id", "@zb_role"}), "#{pane_id}\x1f#{@zb_role}");
    EXPECT_EQ(field_format({"pane_id"}), "#{pane_id}");
    EXPECT_EQ(field_format({}), "");
}

TEST(TmuxText, PaneIdIsAPercentSignAndDigitsOnly) {
    for (const char* id : {"%0", "%12", "%999999"}) EXPECT_TRUE(is_pane_id(id)) << id;
    for (const char* id : {"", "%", "12", "%1a", " %1", "%1 ", "%-1", "@1"}) EXPECT_FALSE(is_pane_id(id)) << id;
}

// A short line lacks the key altogether, while a trailing separator yields an empty value, so the
// two stay distinguishable.
TEST(TmuxText, ParsesListingLinesIntoRowsByPosition) {
    const std::vector<std::string> fields{"pane_id", "session_name", "@zb_role"};
    struct Case {
        const char* name;
        std::string output;
        std::vector<Row> rows;
    };
    // Literals such as "%1\x1f" "alpha" are split because a hex escape takes in the hex digits
    // that follow; joined, the `a` would become part of it.
    const std::vector<Case> cases{
        {"two panes", "%1\x1f" "alpha\x1fplanner\n%2\x1f" "beta\x1freviewer",
         {{{"pane_id", "%1"}, {"session_name", "alpha"}, {"@zb_role", "planner"}},
          {{"pane_id", "%2"}, {"session_name", "beta"}, {"@zb_role", "reviewer"}}}},
        {"empty output", "", {}},
        {"empty lines skipped", "\n%1\x1f" "a\x1f\n\n%2\x1f" "b\x1fx\n",
         {{{"pane_id", "%1"}, {"session_name", "a"}, {"@zb_role", ""}},
          {{"pane_id", "%2"}, {"session_name", "b"}, {"@zb_role", "x"}}}},
        {"short line lacks trailing names", "%1\x1f" "a", {{{"pane_id", "%1"}, {"session_name", "a"}}}},
        {"extra values dropped", "%1\x1f" "a\x1fr\x1f" "extra\x1fmore",
         {{{"pane_id", "%1"}, {"session_name", "a"}, {"@zb_role", "r"}}}},
        {"line not starting with a pane id dropped", "%1\x1f" "a\x1fr\nforged\x1fvictim\x1f" "chief\n%2\x1f" "b\x1fr",
         {{{"pane_id", "%1"}, {"session_name", "a"}, {"@zb_role", "r"}},
          {{"pane_id", "%2"}, {"session_name", "b"}, {"@zb_role", "r"}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_pane_rows(c.output, fields), c.rows) << c.name;
}

TEST(TmuxText, StripsEveryC0ControlCharacterAndNothingElse) {
    std::string all_controls;
    // Covers NUL to 0x1f. The newline and the unit separator among them could split a stored value
    // into extra rows or fields; DEL (0x7f) lies above the range and stays.
    for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
    EXPECT_EQ(strip_control_chars("a" + all_controls + "b"), "ab");
    EXPECT_EQ(strip_control_chars("docs/run\n%9\x1fother"), "docs/run%9other");
    EXPECT_EQ(strip_control_chars("plain é ✓ \x7f text"), "plain é ✓ \x7f text");
}

TEST(TmuxText, ConfigStringQuotesOnlyAsMuchAsNeeded) {
    EXPECT_EQ(config_string("/home/u/bin/zembrel-tmux-persist dump"), "'/home/u/bin/zembrel-tmux-persist dump'");
    EXPECT_EQ(config_string("# $HOME ~ \\ \""), "'# $HOME ~ \\ \"'");
    // An apostrophe cannot stand inside single quotes, so double quotes take over; there `$`, `~`,
    // the backslash and the double quote each need a backslash.
    EXPECT_EQ(config_string("it's"), "\"it's\"");
    EXPECT_EQ(config_string("'a b'\"'\"'c' $x ~y \\z \"q\""), "\"'a b'\\\"'\\\"'c' \\$x \\~y \\\\z \\\"q\\\"\"");
    // Control characters become three-digit octal escapes, newline being `\012`, so the quoted
    // value stays on one config line.
    EXPECT_EQ(config_string("line\nbreak\ttab"), "\"line\\012break\\011tab\"");
}

TEST(TmuxText, EscapeFormatDoublesHashes) {
    EXPECT_EQ(escape_format("/a#b/##c"), "/a##b/####c");
    EXPECT_EQ(escape_format("plain"), "plain");
}

// Every text, expanded by tmux as a format after escaping, comes back as itself and runs nothing:
// "#(...)" would run a command, "#{...}" expand a variable; runs of "#" before "[" are kept by
// tmux as they stand, so they must not be doubled.
TEST_F(TmuxTextTest, TmuxExpandsEveryEscapedTextBackToTheTextItselfAndRunsNothing) {
    // This file appears only if tmux runs the `touch` in the first text.
    const fs::path marker = sandbox.root() / "X";
    // For example, `a#b` is sent as `a##b`, while `x###[b]##` becomes `x###[b]####`: the run
    // before the bracket stays and the last one is doubled.
    const std::vector<std::string> texts{
        "rev#(touch " + marker.string() + ")", "#{pane_id} #{session_name}", "a#b", "end#", "#", "##", "###x",
        "x#[fg=red]y", "x##[a]", "x###[b]##", "#[", "#(", "#{", "plain", "",
    };
    ASSERT_EQ(sandbox.tmux("new-session", "-d", "-s", "s").status, 0);
    for (const std::string& text : texts) {
        const auto shown = sandbox.tmux("display-message", "-p", "-t", "s", escape_format(text));
        ASSERT_EQ(shown.status, 0) << text << shown.err;
        EXPECT_EQ(shown.out, text + "\n") << text;
    }
    // A job would have run by the time a second one finishes.
    ASSERT_EQ(sandbox.tmux("run-shell", "true").status, 0);
    EXPECT_FALSE(fs::exists(marker));
}

// tmux itself must read each quoted text back as exactly that text, and a text must never add a
// command of its own to the configuration.
TEST_F(TmuxTextTest, TmuxReadsEveryConfigStringBackAsTheTextItself) {
    const std::vector<std::string> texts{
        "plain", "with blank", "it's", "say \"hi\"", "$HOME and ${HOME}", "~/x ~root", "back\\slash\\",
        "semi; colon ;", "hash # not a comment", "brace { }", "'\"'\"'", "\\u0041 \\e \\001", "line\nfeed; set -g @evil 1",
    };
    std::string conf;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // One option per text, numbered by its index so that the loop below can find it again.
        conf += "set -g @t" + std::to_string(i) + " " + config_string(texts[i]) + "\n";
    }
    const fs::path path = sandbox.write_file("t.conf", conf);
    // tmux reads the `-f` file only when the command starts the server, so this has to be the
    // first tmux call of the test.
    ASSERT_EQ(sandbox.tmux("-f", path.string(), "new-session", "-d", "-s", "s").status, 0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto shown = sandbox.tmux("show-options", "-gv", "@t" + std::to_string(i));
        ASSERT_EQ(shown.status, 0) << texts[i] << shown.err;
        EXPECT_EQ(shown.out, texts[i] + "\n") << texts[i];
    }
    // Asking for an unset option fails. Had the line break or semicolon in the last text ended its
    // command, the `set` behind it would have run and this would succeed.
    EXPECT_NE(sandbox.tmux("show-options", "-gv", "@evil").status, 0);
}

}  // namespace
}  // namespace zembrel::backends::tmux::text
