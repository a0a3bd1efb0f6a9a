// What the guard needs of the Codex and Cursor adapters: the paths a write names and the denial
// answer each program reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "zembrel/agents/codex.hpp"
#include "zembrel/agents/cursor.hpp"

namespace zembrel::agents {
namespace {

using ::testing::ElementsAre;

// Names four paths in three file sections, as the update also moves its file. The hunk lines
// beginning with @@, + or - name none.
const std::string kPatch =
    "*** Begin Patch\n*** Add File: src/new.py\n+print(1)\n*** Update File: src/old.py\n*** Move to: src/moved.py\n"
    "@@\n-a\n+b\n*** Delete File: gone.txt\n*** End Patch\n";

// The same patch arrives as a bare string, as a command string, as an argument list and as a list
// with one patch line per element. All four forms must give the same paths in the same order.
TEST(CodexWritePaths, NamesEveryFileOfThePatchInLineOrder) {
    const CodexAgent codex;
    const std::vector<std::string> all{"src/new.py", "src/old.py", "src/moved.py", "gone.txt"};
    EXPECT_EQ(codex.write_paths(Json(kPatch)), all);
    EXPECT_EQ(codex.write_paths(Json{{"command", kPatch}}), all);
    EXPECT_EQ(codex.write_paths(Json{{"command", Json::array({"apply_patch", kPatch})}}), all);
    // getline drops the line breaks, so here each header is a separate element and the adapter
    // must not rely on breaks inside the text.
    Json per_line = Json::array({"apply_patch"});
    std::istringstream lines(kPatch);
    for (std::string line; std::getline(lines, line);) per_line.push_back(line);
    EXPECT_EQ(codex.write_paths(Json{{"command", per_line}}), all);
    EXPECT_EQ(codex.write_path(Json(kPatch)), "src/new.py");
}

// A payload without a readable path gives one fixed placeholder rather than an empty list, so a
// caller that loops over the paths still has one entry to judge.
TEST(CodexWritePaths, APatchThatNamesNoFileGivesThePlaceholder) {
    const CodexAgent codex;
    // The near misses matter most: a patch under "input", a command that starts with bash, a
    // header used as an object key, and headers in lower case, indented or lacking the space after
    // the colon. None of these counts as a header.
    const std::vector<Json> unreadable{
        Json::object(),
        Json{{"input", kPatch}},
        Json{{"command", Json::array({"apply_patch"})}},
        Json{{"command", Json::array()}},
        Json{{"command", Json::array({"bash", "-lc", kPatch})}},
        Json{{"command", Json::array({"apply_patch", 7, Json::object({{"*** Add File: x", 1}})})}},
        Json(3),
        Json(nullptr),
        Json("*** add file: lower.py\n  *** Add File: indented.py\n*** Add File:nospace.py"),
    };
    for (const Json& input : unreadable) {
        EXPECT_THAT(codex.write_paths(input), ElementsAre("<unparseable-apply_patch-payload>")) << input.dump();
    }
    EXPECT_EQ(codex.write_path(Json::object()), "<unparseable-apply_patch-payload>");
}

// Paths are trimmed but not filtered: an empty name stays as "", and a.py named twice is listed
// twice.
TEST(CodexWritePaths, StripsWhiteSpaceKeepsEmptyPathsAndSplitsAtEveryLineEnd) {
    const CodexAgent codex;
    EXPECT_THAT(codex.write_paths(Json("*** Add File: \t a.py \t\r\n*** Add File:    \n*** Add File: a.py")),
                ElementsAre("a.py", "", "a.py"));
    // A vertical tab and U+2028 end a line just as a line feed does, so the header after each of
    // them is found.
    EXPECT_THAT(codex.write_paths(Json("x\x0b*** Add File: b.py\xe2\x80\xa8*** Delete File: c.py")),
                ElementsAre("b.py", "c.py"));
    // The letter Å is the bytes c3 85, and U+0085 is itself a line end. Splitting must therefore
    // go by whole characters, or the name would break in two. The separator 1c does end a line.
    EXPECT_THAT(codex.write_paths(Json("*** Update File: \xc3\x85.txt\x1c*** Move to: b\xc3\x85.txt\t\r\n*** Delete File: c")),
                ElementsAre("\xc3\x85.txt", "b\xc3\x85.txt", "c"));
    // Under another tool name the result is empty, not the placeholder.
    EXPECT_TRUE(patch_write_paths(Json(kPatch), "shell").empty());
}

// The two programs need different channels: Codex gets JSON on standard output with status 0,
// Cursor the plain reason on standard error with status 2. The unused stream must stay empty in
// both cases.
TEST(AgentDenials, CodexAnswersOnStandardOutputAndCursorOnStandardErrorWithStatusTwo) {
    std::ostringstream out, err;
    EXPECT_EQ(CodexAgent().emit_denial("no 'x'", out, err), 0);
    EXPECT_EQ(out.str(),
              "{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", \"permissionDecision\": \"deny\", "
              "\"permissionDecisionReason\": \"no 'x'\"}}\n");
    EXPECT_EQ(err.str(), "");

    std::ostringstream cursor_out, cursor_err;
    EXPECT_EQ(CursorAgent().emit_denial("no 'x'", cursor_out, cursor_err), 2);
    EXPECT_EQ(cursor_out.str(), "");
    EXPECT_EQ(cursor_err.str(), "no 'x'\n");
    EXPECT_EQ(CursorAgent().write_path({{"file_path", "src/a.py"}}), "src/a.py");
    EXPECT_EQ(CursorAgent().write_path(Json::object()), "");
}

}  // namespace
}  // namespace zembrel::agents
