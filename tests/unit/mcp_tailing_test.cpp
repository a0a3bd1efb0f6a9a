/*
 * Checks how a worker's JSON-lines log is read piece by piece, how its newest displayable event is
 * found, and how the saved states of several workers become a status display. The tests write
 * state and log files into a sandbox and call the reading functions on them directly. A log has to
 * be written before the state that points to it is used, and the display takes its time from a
 * fake clock, so elapsed times are exact.
 */
#include "zembrel/mcp/tailing.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/mcp/progress.hpp"
#include "zembrel/mcp/statusline.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::mcp {
namespace {

using headless::Rendering;

const std::string TOOL_MAKE =
    R"({"type": "assistant", "message": {"content": [{"type": "tool_use", "name": "Bash", "input": {"command": "make"}}]}})";
// These constants are single log events without a line end; whoever writes them to a log adds the
// newline.
const std::string TEXT_HELLO = R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "hello"}]}})";

class WorkerLogs : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "app").string();

    std::string log(const std::string& name, const std::string& content) const {
        const std::string path = (sandbox.root() / name).string();
        files::write_text(path, content);
        return path;
    }
    // The role's state with a log holding `lines`.
    void worker(const std::string& role, headless::WorkerState state, const std::vector<std::string>& lines = {}) {
        // Without lines no log is created and state.log stays as the caller set it, which gives a
        // worker with no event to show.
        if (!lines.empty()) {
            std::string text;
            for (const std::string& line : lines) text += line + "\n";
            state.log = headless::_log_path(root, "", role, 1);
            files::write_text(*state.log, text);
        }
        headless::save_state(root, "", role, state);
    }
    // A process id that no process has any more.
    static long long dead_pid() {
        // The child exits at once and is then reaped. Without the wait it would stay a zombie, and
        // its id would still belong to a process.
        const pid_t child = ::fork();
        // _exit skips the exit handlers and buffered output copied from the parent, which a normal
        // exit would run a second time in the child.
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }
};

TEST_F(WorkerLogs, NewLinesAreReadFromTheOffsetOn) {
    // With no path, a missing file or a directory there are no lines and the offset comes back
    // unchanged, so a caller can simply try again later.
    EXPECT_EQ(_tail_new_lines(std::nullopt, 7), (std::pair<std::vector<std::string>, long long>{{}, 7}));
    EXPECT_EQ(_tail_new_lines((sandbox.root() / "missing").string(), 7).second, 7);
    EXPECT_EQ(_tail_new_lines(sandbox.root().string(), 3).second, 3);  // a directory

    const std::string path = log("w.jsonl", "one\r\ntwo\rthree\nhalf");
    const auto [lines, offset] = _tail_new_lines(path, 0);
    // Both a carriage return with newline and a lone carriage return become a newline. The
    // unfinished last line is handed out as it stands.
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three\n", "half"}));
    // The offset counts bytes in the file, not the translated text: 5 for "one\r\n", 4 for
    // "two\r", 6 for "three\n" and 4 for "half" make 19.
    EXPECT_EQ(offset, 19);
    // The rest of a half-written line arrives as a line of its own.
    files::write_text(path, "one\r\ntwo\rthree\nhalf and more\nnext\n");
    EXPECT_EQ(_tail_new_lines(path, offset).first, (std::vector<std::string>{" and more\n", "next\n"}));
    // An offset past the end: nothing, and the offset stays.
    EXPECT_EQ(_tail_new_lines(path, 500), (std::pair<std::vector<std::string>, long long>{{}, 500}));
    // Undecodable bytes read as U+FFFD.
    EXPECT_EQ(_tail_new_lines(log("bad.jsonl", "a\xff\n"), 0).first, (std::vector<std::string>{"a\ufffd\n"}));
}

TEST_F(WorkerLogs, TheLatestRenderableEventWins) {
    // Blank lines, broken JSON, JSON that is not an object and events with nothing to display are
    // passed over without an error.
    EXPECT_EQ(_render_latest({"", "  ", "not json", "[1]", "5", "null", R"({"type": "system"})"}), std::nullopt);
    // The text event wins over the earlier tool event, and the system event after it does not hide
    // it. Blanks around a line do no harm.
    EXPECT_EQ(_render_latest({TOOL_MAKE + "\n", "junk", " " + TEXT_HELLO + "\n", R"({"type": "system"})"}),
              (Rendering{.kind = "text", .text = "hello"}));
}

TEST_F(WorkerLogs, TheLastEventIsSoughtInTheLogsLastEightKibibytes) {
    EXPECT_EQ(_tail_last_rich_event(std::nullopt), std::nullopt);
    EXPECT_EQ(_tail_last_rich_event(log("short.jsonl", TOOL_MAKE + "\n")), (Rendering{.kind = "tool", .text = "Bash: make"}));
    // An event that ends before the window is never seen.
    const std::string filler = R"({"type": "system", "pad": ")" + std::string(19000, 'x') + "\"}\n";
    // The 19000 bytes of padding fill the whole 8192-byte window, so the greeting before them is
    // out of reach and the cut-off padding line yields no event.
    EXPECT_EQ(_tail_last_rich_event(log("long.jsonl", TEXT_HELLO + "\n" + filler)), std::nullopt);
    EXPECT_EQ(_tail_last_rich_event(log("long2.jsonl", filler + TEXT_HELLO + "\n")),
              (Rendering{.kind = "text", .text = "hello"}));
}

TEST_F(WorkerLogs, QueuedPromptsOfAnyRole) {
    // An empty list of roles has nothing queued, whatever the workspace holds.
    EXPECT_FALSE(_any_queued(root, "", {}));
    worker("planner", {.status = "done"});
    worker("reviewer", {.status = "done", .queue = {"next"}});
    // The reviewer's queued prompt does not count because the reviewer is not in the list, and a
    // role without a state counts as having no queue.
    EXPECT_FALSE(_any_queued(root, "", {"planner", "ghost"}));
    EXPECT_TRUE(_any_queued(root, "", {"planner", "reviewer"}));
}

TEST_F(WorkerLogs, TheStatusLineShowsOneRowPerWorkerInRosterOrder) {
    clock::FakeClock clock(2000.0);
    // Without workers the result is an empty string, not a blank line.
    EXPECT_EQ(render_hub_statusline(root, std::nullopt, clock), "");

    worker("zeta", {.status = "idle"});
    worker("analyst", {.status = "cancelled"});
    // Saved last yet shown first, as rows follow the roster and not the order of writing. Elapsed
    // time is 2000 - 1957.6 = 42.4, shown as 42s, and the later of the two log events is the one
    // displayed.
    worker("implementer", {.pid = ::getpid(), .status = "running", .started_at = 2000.0 - 42.4}, {TEXT_HELLO, TOOL_MAKE});
    EXPECT_EQ(render_hub_statusline(root, std::nullopt, clock),
              "\U0001F6E0\uFE0F implementer \u25cf 42s   \U0001F527 Bash: make\n"
              "\U0001F9EA analyst     \u2713       cancelled\n"
              "\U0001F916 zeta        \u00b7");

    // A worker whose process is gone is no longer live: no elapsed time, its last event kept.
    worker("implementer", {.pid = dead_pid(), .status = "running", .started_at = 1900.0}, {TOOL_MAKE});
    worker("analyst", {.status = "running"});  // live without a recorded process, no start time
    EXPECT_EQ(render_hub_statusline(root, std::nullopt, clock),
              "\U0001F6E0\uFE0F implementer \u2713       \U0001F527 Bash: make\n"
              "\U0001F9EA analyst     \u25cf\n"
              "\U0001F916 zeta        \u00b7");

    // A long event is cut at 120 code points, the emoji's two counted.
    worker("implementer", {.status = "done"},
           {R"({"type": "assistant", "message": {"content": [{"type": "text", "text": ")" + std::string(190, 'w') +
            R"("}]}})"});
    const std::string first = render_hub_statusline(root, std::nullopt, clock).substr(0, render_hub_statusline(root, std::nullopt, clock).find('\n'));
    // The row is measured in code points, not bytes: the 190 letters alone would pass the limit,
    // and the emoji takes several bytes but counts as two.
    EXPECT_EQ(code_point_count(first), STATUSLINE_LINE_MAX);
    // The cut is plain, with no ellipsis put in place of the lost text.
    EXPECT_TRUE(first.ends_with("www"));
}

}  // namespace
}  // namespace zembrel::mcp
