// `zembrel mcp` run as the built executable: its answers on standard output, its warnings on
// standard error, a dispatch that starts a real (fake-agent) headless worker and follows it to
// its digest, the official SDK client, the self-test, and the `hub` views.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/mcp/self_test.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/regex.hpp"

// Exercises the MCP server and the hub views as separate processes and checks what they print and
// what they leave on disk. Tests that can give all input at once use run_exe, while those that
// must act between two messages use Server, which keeps both pipes open. A conversation sends a
// request, reads lines until the awaited one, closes the input and then waits for the exit status.
// Worker state, dispatch locks and the journal are read back from the project's state directory,
// so project and the server's environment must name the same root.
extern char** environ;

namespace zembrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

const std::string INITIALIZE = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
// Compared byte for byte, so the spaces after colons and commas, the key order and the final
// newline all count. The version number appears again in the SDK and self-test checks below, and
// the three have to change together.
const std::string INITIALIZE_ANSWER =
    "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"protocolVersion\": \"2025-06-18\", \"capabilities\": {\"tools\": "
    "{\"listChanged\": false}}, \"serverInfo\": {\"name\": \"zembrel\", \"version\": \"1.0.10\"}}}\n";

// `zembrel mcp` with pipes to both ends, for a conversation line by line.
class Server {
public:
    // Starts the server with its standard input and output on pipes; standard error stays the
    // test's own. Failures throw, since a constructor has no result to report them with.
    explicit Server(const std::vector<std::string>& extra_env) {
        int in[2], out[2];
        // Close-on-exec keeps the original pipe ends out of the server, while the copies made by
        // dup2 on 0 and 1 stay open. If the server inherited the write end of its own input,
        // closing ours would never give it an end of input.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> env_text;
        for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        // The pointers are taken once env_text is complete, because a growing vector may move its
        // strings. Both vectors must live until the spawn call returns.
        std::vector<char*> env;
        for (std::string& entry : env_text) env.push_back(entry.data());
        env.push_back(nullptr);
        // The built executable takes the launcher's name as its first argument and the command
        // after it, so argv reads: path, zembrel, mcp.
        std::string exe = ZEMBREL_EXE, token = "zembrel", command = "mcp";
        char* argv[] = {exe.data(), token.data(), command.data(), nullptr};
        if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, env.data()) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The server's ends are closed in this process by now. Holding on to the write end of its
        // output would keep line() from seeing the end of output after the server exits.
        to_ = in[1];
        from_ = out[0];
    }
    // Cleans up after a test that stopped early: a server not yet reaped by wait() is killed and
    // collected here. After a successful wait() pid_ is -1 and only the output pipe is left to
    // close.
    ~Server() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(from_);
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        // A failed assertion here leaves send() alone; the calling test is marked as failed but
        // runs on.
        ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line, waiting up to `seconds`; none at the end of output or on time-out.
    std::optional<std::string> line(double seconds = 60) {
        // One deadline covers the whole call, so output that trickles in without a newline cannot
        // extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // The buffer is searched before any read, because one read may bring several lines.
            // With "a\nb\nc" buffered, two calls return a and b without touching the pipe, and c
            // stays until its newline arrives.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd watch{from_, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the top, where the deadline decides
            // whether to wait again.
            if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(from_, chunk, sizeof chunk);
            // At the end of output an unfinished line in the buffer is not returned, so a caller
            // sees complete lines only.
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Gives the server its end of input. The descriptor is reset to -1, so the destructor can call
    // this again without closing a number that may have been reused.
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }
    // The exit status once the server has ended by itself (within `seconds`); -1 otherwise.
    int wait(double seconds = 30) {
        int status = -1;
        const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        // pid_ is kept on a time-out, which leaves the destructor to kill the server.
        if (!ended) return -1;
        // The process has been collected and its number may be given to another one, so the
        // destructor must not signal it.
        pid_ = -1;
        // Death by a signal is reported the way a shell does it: SIGKILL, number 9, becomes 137
        // and cannot pass for a normal 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    // Bytes read from the server but not yet returned by line().
    std::string buffer_;
};

// Gives every test a fake claude, a project folder and fixed settings in this process's
// environment. Server copies that environment when it is constructed, so a variable set later does
// not reach a running server.
class McpServerE2e : public SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("claude");
        ::setenv("ZEMBREL_AGENT", "claude", 1);
        ::setenv("ZEMBREL_ISOLATE", "0", 1);
        ::setenv("ZEMBREL_SKIP_ASSET_SYNC", "1", 1);
        fs::create_directories(project);
    }
    // The environment of a hub workspace's entry pane, as the MCP server gets it.
    std::vector<std::string> hub_env() const {
        return {"ZEMBREL_TERMINAL=hub", "ZEMBREL_HUB_BACKEND=tmux", "ZEMBREL_ROOT=" + project.string()};
    }
    // Writes a shell script into the sandbox and makes it executable, to stand in for a server in
    // the self-test.
    fs::path program(const std::string& name, const std::string& script) const {
        const fs::path path = sandbox.write_file("programs/" + name, "#!/bin/sh\n" + script);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // Initialised from the sandbox, which belongs to the base class and is therefore constructed
    // first.
    const fs::path project = sandbox.root() / "project";
};

TEST_F(McpServerE2e, InitializeIsAnsweredWithOneLineAndTheEndOfInputEndsTheServer) {
    const RunResult answered = sandbox.run_exe({"zembrel", "mcp"}, INITIALIZE + "\n");
    EXPECT_EQ(answered.status, 0) << answered.err;
    EXPECT_EQ(answered.out, INITIALIZE_ANSWER);

    // Empty input is a normal end: status 0 and nothing on either stream.
    const RunResult silent = sandbox.run_exe({"zembrel", "mcp"}, "");
    EXPECT_EQ(silent.status, 0) << silent.err;
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.err, "");
}

TEST_F(McpServerE2e, AnUnparseableLineIsSkippedWithAWarningAndServingGoesOn) {
    // The input holds a cut-off request, a blank line, an array that is valid JSON but no request,
    // a request ending in a carriage return and newline, and a last one without a newline. Only
    // the last two are answered, and the string id "x" comes back as a string.
    const RunResult result = sandbox.run_exe(
        {"zembrel", "mcp"},
        "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/li\n   \n[1, 2]\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\r\n{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"ping\"}");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("WARNING:zembrel.mcp_server:mcp: skipping unparseable line\n"));
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> split;
        // Collects text up to each newline; an answer lacking its newline would be left out and
        // fail the count of two.
        for (std::size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
            split.push_back(result.out.substr(start, end - start));
        }
        return split;
    }();
    ASSERT_EQ(lines.size(), 2u) << result.out;
    const Json tools = Json::parse(lines[0])["result"]["tools"];
    EXPECT_EQ(tools[0]["name"], "dispatch");
    EXPECT_EQ(tools[1]["name"], "follow");
    EXPECT_EQ(lines[1], R"({"jsonrpc": "2.0", "id": "x", "result": {}})");
    // Every byte has to be ASCII, so other characters in the tool descriptions must arrive as JSON
    // escapes.
    EXPECT_TRUE(std::all_of(result.out.begin(), result.out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST_F(McpServerE2e, ADispatchStartsTheWorkerStreamsItsProgressAndAnswersWithItsDigest) {
    Server server(hub_env());
    // The prompt's FAKE lines script the agent, whose closing "all good" ends up in the answer.
    // The size "huge" is sent to show that it is journaled as not applied and does not fail the
    // call.
    server.send(R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "dispatch", "arguments": )"
                R"({"role": "reviewer", "prompt": "FAKE: say checking\nFAKE: busy 2\nFAKE: done all good", "size": "huge"}, )"
                R"("_meta": {"progressToken": "t"}}})");
    std::vector<Json> progress;
    std::optional<Json> answer;
    // Progress notifications carry no id, so the first message with one is the answer. If output
    // ends or 90 seconds pass without a line, the loop stops with answer empty and the assertion
    // below reports it.
    while (const std::optional<std::string> line = server.line(90)) {
        const Json message = Json::parse(*line);
        if (message.contains("id")) {
            answer = message;
            break;
        }
        progress.push_back(message);
    }
    ASSERT_TRUE(answer) << "no answer";
    // Ordered JSON keeps the keys as received, so dump() checks their order too, though not the
    // spacing.
    EXPECT_EQ(answer->dump(), R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"[hub] reviewer done: all good"}]}})");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[0]["params"]["progress"], 1);
    EXPECT_THAT(progress[0]["params"]["message"].get<std::string>(), HasSubstr("[plan] FAKE: say checking"));
    EXPECT_THAT(progress[1]["params"]["message"].get<std::string>(), HasSubstr("reviewer \u00b7"));
    // Numbering starts at 1 and the last number equals the count of messages, so with five
    // notifications the last must say 5.
    EXPECT_EQ(progress.back()["params"]["progress"], static_cast<int>(progress.size()));

    // The worker was the fake agent in print mode; the dispatch lock is gone; the size was journaled.
    const headless::WorkerState state = headless::load_state(project.string(), "", "reviewer");
    EXPECT_EQ(state.seq, 1);
    EXPECT_FALSE(headless::read_dispatch_lock(project.string(), ""));
    // The marker directory is an absolute path while read_file is given one relative to the
    // sandbox root, hence the conversion.
    EXPECT_THAT(sandbox.read_file(fs::relative(state::session_marker_dir(project.string(), std::nullopt) + "/journal.jsonl",
                                               sandbox.root())),
                HasSubstr(R"("detail": "size:huge not-applied:saver off")"));

    server.close_input();
    EXPECT_EQ(server.wait(), 0);
}

TEST_F(McpServerE2e, TheEndOfInputCancelsAStreamingCallWhichNeverAnswers) {
    Server server(hub_env());
    server.send(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "dispatch", "arguments": )"
                R"({"role": "planner", "prompt": "FAKE: hang"}, "_meta": {"progressToken": 1}}})");
    ASSERT_TRUE(server.line());  // the plan line
    // Waiting for the lock makes sure the dispatch is under way before the input ends; otherwise
    // its absence at the end would prove nothing.
    ASSERT_TRUE(eventually([&] { return headless::read_dispatch_lock(project.string(), "").has_value(); }, 30));
    server.send(R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})");
    std::optional<std::string> line;
    // The ping must be answered while the dispatch is still streaming. Progress lines that arrive
    // first are read and dropped, and the loop also ends when no line comes, which the assertion
    // after it catches.
    while ((line = server.line()) && line->find("\"id\": 2") == std::string::npos) {
    }
    ASSERT_TRUE(line);
    server.close_input();
    EXPECT_EQ(server.wait(), 0);
    // The server has exited, so whatever it wrote is already in the pipe or the buffer; nothing
    // may follow the ping's answer.
    EXPECT_EQ(server.line(1), std::nullopt);
    EXPECT_FALSE(headless::read_dispatch_lock(project.string(), ""));
    // The worker runs on.
    const headless::WorkerState state = headless::load_state(project.string(), "", "planner");
    ASSERT_TRUE(state.pid);
    // Signal 0 delivers nothing and only tests that the process exists.
    EXPECT_EQ(::kill(static_cast<pid_t>(*state.pid), 0), 0);
    // Server knows only its own process, so the worker that outlives it is handed to the sandbox.
    sandbox.track(static_cast<pid_t>(*state.pid));
}

TEST_F(McpServerE2e, TheOfficialSdkClientInitializesListsFollowsAndDispatches) {
    const std::string sdk = ZEMBREL_MCP_SDK_DIR;
    if (sdk.empty() || !fs::exists(fs::path(sdk) / "node_modules/@modelcontextprotocol/sdk/package.json")) {
        GTEST_SKIP() << "the MCP SDK client is not installed (scripts/bootstrap installs it into " << sdk << ")";
    }
    // Here the client script starts the server, not Server with its extra entries, so the hub
    // settings go into this process's environment for node to inherit.
    for (const std::string& entry : hub_env()) {
        // Splits at the first equals sign, so a value containing another one stays whole.
        const std::size_t equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    const RunResult result = run_program({"node", std::string(ZEMBREL_SOURCE_DIR) + "/tests/e2e/mcp_sdk_client.cjs", sdk,
                                          ZEMBREL_EXE, "reviewer", "FAKE: say on it\nFAKE: busy 2\nFAKE: done reviewed"},
                                         "", 150);
    ASSERT_EQ(result.status, 0) << result.err;
    const Json seen = Json::parse(result.out);
    EXPECT_EQ(seen["server"], Json::parse(R"({"name": "zembrel", "version": "1.0.10"})"));
    EXPECT_EQ(seen["tools"], Json::parse(R"(["dispatch", "follow"])"));
    EXPECT_EQ(seen["follow"], "No headless workers found for this workspace yet.");
    EXPECT_EQ(seen["dispatch"], "[hub] reviewer done: reviewed");
    ASSERT_GE(seen["progress"].size(), 2u) << seen.dump();
    EXPECT_EQ(seen["progress"][0]["progress"], 1);
    EXPECT_THAT(seen["progress"][0]["message"].get<std::string>(), HasSubstr("[plan] FAKE: say on it"));
}

TEST_F(McpServerE2e, TheSelfTestJudgesTheFirstLineOfTheServersAnswer) {
    // The result pairs a verdict with a text: the server's version on success, the reason on
    // failure.
    EXPECT_EQ(mcp::verify_server({ZEMBREL_EXE, "zembrel"}, 30), (std::pair<bool, std::string>{true, "1.0.10"}));
    const std::pair<bool, std::string> cases[] = {
        {false, "first line was not JSON: hello"},
        {false, "no response within 2s"},
        {false, "exited 3 with no output"},
        {false, "last words"},
        {false, "first line was not JSON: " + std::string(120, 'b')},
        {false, R"(unexpected reply: {"jsonrpc": "2.0", "id": 1, "error": {"code": -1, "message": "no"}})"},
    };
    EXPECT_EQ(mcp::verify_server({program("hello", "echo hello").string()}, 10), cases[0]);
    // The 2.5 second limit appears as 2s in the message. With exec, sleep takes over the shell's
    // process, so no separate child is left when that process is ended.
    EXPECT_EQ(mcp::verify_server({program("silent", "exec sleep 30").string()}, 2.5), cases[1]);
    EXPECT_EQ(mcp::verify_server({program("three", "exit 3").string()}, 10), cases[2]);
    // Without any standard output the last line of standard error is the reason; the script before
    // this one wrote neither, so there the exit status is named.
    EXPECT_EQ(mcp::verify_server({program("dies", "echo first >&2; echo last words >&2; exit 1").string()}, 10), cases[3]);
    // Prints two empty lines and then 300 times b. The empty lines are passed over, and the
    // message quotes the first 120 characters.
    EXPECT_EQ(mcp::verify_server({program("banner", "printf '\\n\\n%0300d\\n' 0 | tr 0 b").string()}, 10), cases[4]);
    // Drops the 18 characters of "unexpected reply: " to get the JSON the script must echo, so the
    // reply and the expected message cannot drift apart.
    EXPECT_EQ(mcp::verify_server({program("refuses", "echo '" + cases[5].second.substr(18) + "'").string()}, 10), cases[5]);
    // A reply with a serverInfo but no version still passes, with an empty version text.
    EXPECT_EQ(mcp::verify_server({program("bare", R"(echo '{"result": {"serverInfo": {}}}')").string()}, 10),
              (std::pair<bool, std::string>{true, ""}));
    const std::string missing = (sandbox.root() / "nowhere/zembrel").string();
    EXPECT_EQ(mcp::verify_server({missing}, 10),
              (std::pair<bool, std::string>{false, "'" + missing + "' not found - the zembrel binary is missing or misinstalled"}));
}

TEST_F(McpServerE2e, TheHubViewsReadTheWorkersFiles) {
    const RunResult usage = sandbox.run_exe({"zembrel", "hub"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_THAT(usage.err, HasSubstr("Usage: zembrel hub status | peek <role> | watch | statusline"));

    // With no workers the status line prints nothing at all, while the status view says so in a
    // sentence.
    const RunResult empty = sandbox.run_exe({"zembrel", "hub", "statusline", "--root", project.string()});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
    const RunResult none = sandbox.run_exe({"zembrel", "hub", "status", "--root", project.string()});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "No headless workers found for this workspace yet.\n");
    EXPECT_TRUE(fs::is_directory(state::session_marker_dir(project.string(), std::nullopt) + "/workers"));

    const std::string root = project.string();
    // The test's own process id stands for a worker that is certainly alive, and the start lies 42
    // seconds back so that the age shown is predictable.
    headless::WorkerState state{.pid = ::getpid(), .status = "running", .started_at = clock::real().wall() - 42};
    state.log = headless::_log_path(root, "", "implementer", 1);
    files::write_text(*state.log,
                      R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "building"}]}})" "\n"
                      R"({"type": "assistant", "message": {"content": [{"type": "tool_use", "name": "Bash", "input": {"command": "make"}}]}})" "\n");
    // Saved after the log has been written, so the state never points to a log that does not exist
    // yet.
    headless::save_state(root, "", "implementer", state);
    const RunResult roster = sandbox.run_exe({"zembrel", "hub", "statusline", "--root", root});
    EXPECT_EQ(roster.status, 0) << roster.err;
    // Accepts ages from 42 to 49 seconds, which leaves a slow machine some seconds between saving
    // and reading. The activity shown comes from the log's last entry, the Bash call, not from the
    // earlier text.
    const regex::Regex line(R"(^\x{1F6E0}\x{FE0F} implementer \x{25CF} 4[2-9]s   \x{1F527} Bash: make\n$)");
    EXPECT_TRUE(line.search(roster.out)) << roster.out;
    // The entry pane's environment names the workspace when no flag does.
    ::setenv("ZEMBREL_ORIGIN_ROOT", root.c_str(), 1);
    const RunResult from_env = sandbox.run_exe({"zembrel", "hub", "statusline"});
    EXPECT_TRUE(line.search(from_env.out)) << from_env.out;
    const RunResult status = sandbox.run_exe({"zembrel", "hub", "status", "--root", root});
    EXPECT_THAT(status.out, HasSubstr("implementer  running "));
}

}  // namespace
}  // namespace zembrel::testing
