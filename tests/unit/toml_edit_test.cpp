/*
 * Edits TOML text through a Document and compares the whole resulting text, so that a change to
 * comments, alignment, blank lines or neighbouring entries shows up as well as a wrong value.
 * Tables of cases drive set and remove: each builds a Document from the text before, makes one
 * edit and compares with the text after. The remaining tests cover add_table, the refusals, which
 * have to leave the document as it was, and the rendering helpers that supply the TOML text for
 * keys and values.
 */
#include "zembrel/support/toml_edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrel::toml_edit {
namespace {

struct SetCase {
    const char* name;
    std::string before;
    Path path;
    // Plain text, not TOML: the test passes it through render_string, so "false" is written as the
    // string "false" in quotes and not as a boolean.
    std::string value;
    std::string after;
};

class SetsInPlace : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetsInPlace, ChangingOnlyTheEntry) {
    const SetCase& c = GetParam();
    Document doc(c.before);
    // set takes a value that is already TOML text, so quoting and escaping have to be done before
    // the call.
    doc.set(c.path, render_string(c.value));
    EXPECT_EQ(doc.text(), c.after);
}

// Where a new entry goes depends on how its table is written: under a header it follows the last
// line of that section, in an inline table it comes before the closing brace, and beside dotted
// keys it is another dotted key. A root key has to stand before the first header, or it would
// belong to that table. The byte order mark stays the first thing in the file. In the column case
// "éé" with its quotes is 4 characters but 6 bytes, so counting bytes would cut at the wrong
// place.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetsInPlace,
    ::testing::Values(
        SetCase{"EmptyFileGetsAHeaderTable", "", {"agent", "default"}, "codex", "[agent]\ndefault = \"codex\"\n"},
        SetCase{"ReplacesTheValueKeepingItsComment", "[agent]\ndefault = \"claude\" # mine\n", {"agent", "default"},
                "codex", "[agent]\ndefault = \"codex\" # mine\n"},
        SetCase{"KeepsAlignment", "# top\n[roles]\nchief       = \"standard\"\nreviewer    = \"standard\"\n",
                {"roles", "reviewer"}, "deep",
                "# top\n[roles]\nchief       = \"standard\"\nreviewer    = \"deep\"\n"},
        SetCase{"AddsAfterTheLastLineOfTheSection", "[terminal]\nbackend = \"tmux\"\n\n[other]\nx = 1\n",
                {"terminal", "viewer"}, "v", "[terminal]\nbackend = \"tmux\"\nviewer = \"v\"\n\n[other]\nx = 1\n"},
        SetCase{"AddsUnderAnEmptyHeader", "[terminal]\n[other]\n", {"terminal", "a"}, "v",
                "[terminal]\na = \"v\"\n[other]\n"},
        SetCase{"NewSubTableFollowsItsParent", "[terminal]\nbackend = \"tmux\"\n\n[other]\nx = 1\n",
                {"terminal", "tmux", "viewer"}, "v",
                "[terminal]\nbackend = \"tmux\"\n\n[terminal.tmux]\nviewer = \"v\"\n\n[other]\nx = 1\n"},
        SetCase{"ExtendsADottedGroup", "[terminal]\ntmux.viewer = \"a\"\n\n[x]\n", {"terminal", "tmux", "persist"}, "v",
                "[terminal]\ntmux.viewer = \"a\"\ntmux.persist = \"v\"\n\n[x]\n"},
        SetCase{"ExtendsRootDottedKeys", "terminal.backend = \"tmux\"\n", {"terminal", "tmux", "viewer"}, "v",
                "terminal.backend = \"tmux\"\nterminal.tmux.viewer = \"v\"\n"},
        SetCase{"ReplacesInsideAnInlineTable", "launch = { isolate = true }\n", {"launch", "isolate"}, "false",
                "launch = { isolate = \"false\" }\n"},
        SetCase{"AddsToAnInlineTable", "launch = { isolate = true }\n", {"launch", "mode"}, "v",
                "launch = { isolate = true, mode = \"v\" }\n"},
        SetCase{"AddsToAnEmptyInlineTable", "launch = {}\n", {"launch", "x"}, "v", "launch = { x = \"v\" }\n"},
        SetCase{"NestsInsideAnInlineTable", "terminal = { backend = \"tmux\" }\n", {"terminal", "tmux", "viewer"}, "v",
                "terminal = { backend = \"tmux\", tmux = { viewer = \"v\" } }\n"},
        SetCase{"NewTableBesideSiblingSections", "[templates.blend]\nlayout = \"x\"\n", {"templates", "default", "layout"},
                "v", "[templates.blend]\nlayout = \"x\"\n\n[templates.default]\nlayout = \"v\"\n"},
        SetCase{"ImplicitTableGetsItsOwnHeader", "[templates.blend]\nlayout = \"x\"\n", {"templates", "foo"}, "v",
                "[templates.blend]\nlayout = \"x\"\n\n[templates]\nfoo = \"v\"\n"},
        SetCase{"RootKeyGoesBeforeTheFirstHeader", "# c\n\n[roles]\na = 1\n", {"top"}, "v",
                "# c\n\ntop = \"v\"\n\n[roles]\na = 1\n"},
        SetCase{"AppendsAfterALastLineWithoutLineFeed", "[a]\nx = 1", {"b", "y"}, "v", "[a]\nx = 1\n\n[b]\ny = \"v\"\n"},
        SetCase{"EscapesTheValue", "[a]\n", {"a", "b"}, "say \"hi\"\\\n", "[a]\nb = \"say \\\"hi\\\"\\\\\\n\"\n"},
        SetCase{"QuotesKeysThatAreNotBare", "", {"agents", "my agent", "command"}, "x",
                "[agents.\"my agent\"]\ncommand = \"x\"\n"},
        SetCase{"BracketLinesInsideAnArrayAreNoHeaders", "a = [\n[1],\n]\n[t]\nx = 1\n", {"t", "y"}, "v",
                "a = [\n[1],\n]\n[t]\nx = 1\ny = \"v\"\n"},
        SetCase{"SuperTableDefinedAfterItsChild", "[a.b]\nx = 1\n\n[a]\ny = 1\n", {"a", "z"}, "v",
                "[a.b]\nx = 1\n\n[a]\ny = 1\nz = \"v\"\n"},
        SetCase{"BracketLinesInsideAStringAreNoHeaders", "s = '''\n[x]\n'''\n", {"x", "y"}, "v",
                "s = '''\n[x]\n'''\n\n[x]\ny = \"v\"\n"},
        SetCase{"SkipsAByteOrderMark", "\xEF\xBB\xBF[t] # c\nk = 1\n", {"t", "k"}, "v",
                "\xEF\xBB\xBF[t] # c\nk = \"v\"\n"},
        SetCase{"AddsToALineOneTableAfterAByteOrderMark", "\xEF\xBB\xBF[t]\nk = 1\n", {"t", "n"}, "v",
                "\xEF\xBB\xBF[t]\nk = 1\nn = \"v\"\n"},
        SetCase{"AddsARootKeyAfterAByteOrderMark", "\xEF\xBB\xBF[t]\nk = 1\n", {"top"}, "v",
                "\xEF\xBB\xBFtop = \"v\"\n\n[t]\nk = 1\n"},
        SetCase{"CountsColumnsInCharacters", "[t]\nk = \"\xC3\xA9\xC3\xA9\" # \xC3\xBC\n", {"t", "k"}, "v",
                "[t]\nk = \"v\" # \xC3\xBC\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The four paths fail for two reasons: the path ends at a table, or it tries to go on below
// something that is not one.
TEST(Document, RefusesToWipeATableOrToPassThroughAValue) {
    Document doc("[roles]\nreviewer = \"deep\"\n\n[[arr]]\na = 1\n");
    const std::string before = doc.text();
    struct Refusal {
        Path path;
        std::string message;
    };
    // An array of tables counts as a whole table when the path ends at it, yet as a value when the
    // path goes through it, since "a" would not say which element is meant.
    const std::vector<Refusal> refusals{
        {{"roles"}, "it names a whole table; set one of its keys instead"},
        {{"arr"}, "it names a whole table; set one of its keys instead"},
        {{"roles", "reviewer", "x"}, "'roles.reviewer' holds a value, not a table"},
        {{"arr", "a"}, "'arr' holds a value, not a table"},
    };
    // All refusals run against the same document, so the comparison after the loop covers every
    // one of them.
    for (const Refusal& refusal : refusals) {
        try {
            doc.set(refusal.path, "\"x\"");
            ADD_FAILURE() << "no refusal for " << refusal.message;
        } catch (const ShapeError& error) {
            EXPECT_EQ(error.what(), refusal.message);
        }
    }
    EXPECT_EQ(doc.text(), before);
}

// These edits fail only after the new text has been put together, so both the text and the parsed
// table have to be as they were before.
TEST(Document, AnEditRefusedByItsFinalCheckLeavesTheDocumentAsItWas) {
    const std::string before = "[t]\nk = 1\n\n[u]\nx = 1\n";
    Document doc(before);
    // Texts that splice into valid TOML but are not the one value or table asked for.
    EXPECT_THROW(doc.set({"t", "n"}, "1\nv = 2"), InvalidValue);
    EXPECT_EQ(doc.text(), before);
    // The same trick inside a new table: it would hold both "a" and "b", though only "a" was
    // passed.
    EXPECT_THROW(doc.add_table({"t", "c"}, {{"a", "1\nb = 2"}}), ShapeError);
    EXPECT_EQ(doc.text(), before);
    // The parsed table must agree with the text: [t] still holds just "k".
    EXPECT_EQ(doc.table().at_path("t").as_table()->size(), 1u);
    // The document stays usable after a refusal, and the new key goes before the blank line that
    // ends [t].
    doc.set({"t", "n"}, "2");
    EXPECT_EQ(doc.text(), "[t]\nk = 1\nn = 2\n\n[u]\nx = 1\n");
}

TEST(Document, SyntaxErrorsNameTheLineAndColumn) {
    try {
        Document doc("a = \n");
        FAIL();
    } catch (const SyntaxError& error) {
        EXPECT_NE(std::string(error.what()).find("(at line 1, column"), std::string::npos) << error.what();
    }
    // The byte FF never occurs in UTF-8, which TOML requires, so the constructor refuses the text.
    EXPECT_THROW(Document("a = \"\xFF\"\n"), SyntaxError);
}

struct RemoveCase {
    const char* name;
    std::string before;
    Path path;
    std::string after;
};

class Removes : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(Removes, TheEntryAndNothingElse) {
    const RemoveCase& c = GetParam();
    Document doc(c.before);
    // The result tells whether an entry was found and removed.
    EXPECT_TRUE(doc.remove(c.path));
    EXPECT_EQ(doc.text(), c.after);
}

// Removal takes along what belongs to the entry and no more. A value over several lines goes with
// the comments on those lines; an inline entry takes one comma, the one before it if it is the
// last; an array of tables loses every one of its sections. One blank line stays between the
// sections that remain, and none is left at the end of the file. A table made of dotted keys has
// no header, so each line that starts with its name goes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Removes,
    ::testing::Values(
        RemoveCase{"OneLine", "[t]\na = 1\npanes = [{role = \"r\"}]\nb = 2\n", {"t", "panes"}, "[t]\na = 1\nb = 2\n"},
        RemoveCase{"AValueOverSeveralLines", "[t]\npanes = [\n  {role = \"r\"}, # x\n]  # y\nb = 2\n", {"t", "panes"},
                   "[t]\nb = 2\n"},
        RemoveCase{"ArrayOfTablesSections",
                   "[templates.old]\nlayout = \"x\"\n\n[[templates.old.panes]]\nrole = \"r\"\n\n"
                   "[[templates.old.panes]]\nrole = \"s\"\n\n[next]\nx = 1\n",
                   {"templates", "old", "panes"}, "[templates.old]\nlayout = \"x\"\n\n[next]\nx = 1\n"},
        RemoveCase{"SectionsAtTheEnd", "[templates.old]\nlayout = \"x\"\n\n[[templates.old.panes]]\nrole = \"r\"\n",
                   {"templates", "old", "panes"}, "[templates.old]\nlayout = \"x\"\n"},
        RemoveCase{"InlineEntryBeforeAnother", "old = { layout = \"x\", panes = [], b = 1 }\n", {"old", "panes"},
                   "old = { layout = \"x\", b = 1 }\n"},
        RemoveCase{"InlineLastEntry", "old = { layout = \"x\", panes = [] }\n", {"old", "panes"},
                   "old = { layout = \"x\" }\n"},
        RemoveCase{"InlineOnlyEntry", "old = { panes = [] }\n", {"old", "panes"}, "old = {}\n"},
        RemoveCase{"DottedTable", "[t]\ncommands.a = \"x\"\ncommands.b = \"y\"\nz = 1\n", {"t", "commands"},
                   "[t]\nz = 1\n"},
        RemoveCase{"HeaderTable", "[t]\nz = 1\n\n[t.commands]\na = \"x\"\n\n[u]\n", {"t", "commands"},
                   "[t]\nz = 1\n\n[u]\n"},
        RemoveCase{"LineOneTableAfterAByteOrderMark", "\xEF\xBB\xBF[t]\na = 1\n\n[u]\nb = 2\n", {"t"},
                   "\xEF\xBB\xBF[u]\nb = 2\n"},
        RemoveCase{"LineOneSectionsAfterAByteOrderMark",
                   "\xEF\xBB\xBF[[t.panes]]\nrole = \"r\"\n\n[t]\nlayout = \"x\"\n", {"t", "panes"},
                   "\xEF\xBB\xBF[t]\nlayout = \"x\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Document, RemovingWhatIsNotThereChangesNothing) {
    Document doc("[t]\na = 1\n");
    EXPECT_FALSE(doc.remove({"t", "b"}));
    // The path runs through "a", which holds a value. Here remove just answers false, where set
    // throws a ShapeError for such a path.
    EXPECT_FALSE(doc.remove({"t", "a", "x"}));
    EXPECT_EQ(doc.text(), "[t]\na = 1\n");
}

TEST(Document, AddsAWholeTableAfterItsParentOrInsideAnInlineOne) {
    Document headers("[templates.old]\nlayout = \"x\"\n\n[next]\n");
    // Values are passed as TOML text, already in quotes, but keys are passed plain: add_table
    // itself puts "b c" in quotes.
    headers.add_table({"templates", "old", "commands"}, {{"a", "\"x\""}, {"b c", "\"y\""}});
    EXPECT_EQ(headers.text(),
              "[templates.old]\nlayout = \"x\"\n\n[templates.old.commands]\na = \"x\"\n\"b c\" = \"y\"\n\n[next]\n");

    // A parent written inline cannot be extended by a header, so the new table is nested in its
    // braces.
    Document inline_table("[templates]\nold = { layout = \"x\" }\n");
    inline_table.add_table({"templates", "old", "commands"}, {{"a", "\"x\""}});
    EXPECT_EQ(inline_table.text(), "[templates]\nold = { layout = \"x\", commands = { a = \"x\" } }\n");

    // The table exists already, and add_table neither replaces nor merges it, even when no entries
    // are given.
    EXPECT_THROW(headers.add_table({"templates", "old"}, {}), ShapeError);
}

TEST(Render, KeysAndStrings) {
    EXPECT_EQ(render_key("plain-key_1"), "plain-key_1");
    // Without quotes the dot would split this into the key "b" inside a table "a".
    EXPECT_EQ(render_key("a.b"), "\"a.b\"");
    // A bare key needs at least one character, so the empty key is written as a pair of quotes.
    EXPECT_EQ(render_key(""), "\"\"");
    // TOML allows no raw control characters other than tab in such a string, DEL (7F) included.
    // Tab gets its short escape, the others the form with four hex digits.
    EXPECT_EQ(render_string("tab\there\x01\x7F"), "\"tab\\there\\u0001\\u007F\"");
    EXPECT_EQ(render_string_array({"a", "b"}), "[\"a\", \"b\"]");
    EXPECT_EQ(render_string_array({}), "[]");
}

}  // namespace
}  // namespace zembrel::toml_edit
