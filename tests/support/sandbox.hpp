// The per-test sandbox: a fresh directory that stands in for the user's home, state, tmux socket
// directory and PATH, so a test never touches the user's files or tmux server and tests can run
// in parallel.
//
//   TEST_F(SandboxTest, WritesTheJournal) {
//       sandbox.install_fake("osascript");
//       sandbox.tmux("new-session", "-d", "-s", "main");
//       auto r = sandbox.run_exe({"zembrel", "status"});
//       EXPECT_EQ(r.status, 0) << r.err;
//       EXPECT_EQ(sandbox.fake_calls("osascript").size(), 1u);
//   }
//
// Not thread-safe, and one Sandbox at a time per process: it changes the process environment.
#pragma once

#include <sys/types.h>

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_program.hpp"

namespace zembrel::testing {

namespace fs = std::filesystem;

// One call recorded by a recording stand-in (tests/fakes/recorder.cpp).
struct FakeCall {
    std::string program;
    std::vector<std::string> args;  // without argv[0]
    bool operator==(const FakeCall&) const = default;
};

// True while `pid` names a process that has not ended (a zombie has ended).
bool process_running(pid_t pid);
// When `pid` started, in clock ticks since boot ("" when there is no such process): with the pid
// it names one process for good.
std::string process_start_time(pid_t pid);

// The processes of this user whose starting environment marks them as the sandbox's at `root`
// (ZEMBREL_TEST_SANDBOX=<root>).
std::vector<pid_t> sandbox_processes(const fs::path& root);
// Asks the tmux server on `socket` to exit (the real tmux, whatever stands on PATH) and returns
// once its process has gone, killed when it does not go within 5 s: it may still run hooks while
// it shuts down, and a client that reaches a server as it exits fails with "server exited
// unexpectedly". Nothing when no server answers there.
void kill_tmux_server(const fs::path& socket);
// Ends what the sandbox at `root` started: every tmux server with a socket under it (the entry
// itself a socket: a link to one elsewhere names no server of the sandbox) is asked to exit (and
// killed when it does not), then every process marked as the sandbox's is killed, looking again
// until none is left. Returns the pids it killed, for a caller to reap its own children.
std::vector<pid_t> end_sandbox_processes(const fs::path& root);

// What is wrong with the machine's null device at `device`: "" while it is a character device
// with no "<device>.lock" beside it; else what stands there instead (kind, mode, size, time of
// the last change), for a failure message. A /dev/null replaced by a file breaks every program
// on the machine that writes to it or reads from it (tmux cannot start).
std::string null_device_trouble(const fs::path& device = "/dev/null");
// The file in an open sandbox's root where the sandbox guard writes what it saw happen to
// /dev/null while the sandbox was open; the tear-down fails the test with it.
inline constexpr const char* NULL_DEVICE_REPORT = "null-device-report.txt";

// A workspace instance id for tests that write a workspace's state directly.
inline constexpr const char* INSTANCE = "3f2c9a1e-0b7d-4c11-9e2a-5d6f7a8b9c0d";

// The whole of the file at `path`, or "" when it cannot be read.
std::string slurp(const fs::path& path);

// The id of the pane tagged as `role`'s on the tool's tmux server ("tmux -L zembrel"), or "" while
// there is none.
std::string role_pane_id(const std::string& role);

class Sandbox {
public:
    // Creates the directory tree and points the environment at it:
    //   HOME=<root>/home, XDG_STATE_HOME=<home>/.local/state, XDG_DATA_HOME=<home>/.local/share,
    //   XDG_CONFIG_HOME=<home>/.config, ZEMBREL_STATE_HOME=<root>/state,
    //   TMUX_TMPDIR=<root>/tmux, SHELL=/bin/bash, LC_ALL=C.UTF-8, PATH=<root>/bin:<old PATH>,
    //   ZEMBREL_FAKE_LOG=<root>/fakes.jsonl; TMUX, TMUX_PANE and every other ZEMBREL_* unset.
    // Every process started from here on carries ZEMBREL_TEST_SANDBOX=<root>, which is how the
    // tear-down finds strays. The sandbox guard (tests/guard) is told of the root: should this
    // process die without its tear-down (CTest kills a test at its time-out with SIGKILL, and only
    // the test's own children with it), the guard ends what the sandbox started and removes the
    // tree. Throws std::runtime_error when the directory cannot be made or the guard not started.
    Sandbox();
    // Kills every tmux server with a socket under the root (a link there to a socket elsewhere
    // is not one), every tracked process and every process marked as this sandbox's; fails the
    // running test when /dev/null is no longer the character device (or the guard saw it
    // replaced meanwhile); restores the environment and working directory; removes the tree.
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path state_home() const { return root_ / "state"; }
    fs::path bin_dir() const { return root_ / "bin"; }
    fs::path tmux_tmpdir() const { return root_ / "tmux"; }
    fs::path fake_log() const { return root_ / "fakes.jsonl"; }
    // The default tmux socket that the tool and `tmux` below use: <TMUX_TMPDIR>/tmux-<uid>/default.
    fs::path tmux_socket() const;
    // The session directory of the first workspace found in the state home (a test that built one
    // workspace: its only one); empty when there is none.
    fs::path session_dir() const;

    // Puts the built stand-in `name` (from tests/fakes) on PATH in front of everything else.
    void install_fake(std::string_view name);
    // Puts `target` on PATH under `name` (e.g. a launcher, or /bin/false as a broken program).
    void install_program(std::string_view name, const fs::path& target);
    // Puts the zembrel executable and its launchers (zembrel, zembrel-handoff, ...) on PATH.
    void install_zembrel();
    // Readies a workspace of fake agents: zembrel and the fake `claude` installed, the user's
    // profile putting them back on the panes' PATH (a login shell's /etc/profile may set it
    // afresh), tmux persistence off, `templates` as the user's templates.toml, the fake agent
    // logging to `agent_log`, panes not isolated.
    void prepare_fake_workspace(std::string_view templates, const fs::path& agent_log);
    // Makes `name` unfindable on PATH: each PATH directory that holds it is replaced by a mirror
    // directory under the root with links to everything else it holds.
    void hide_program(std::string_view name);

    // Paths relative to the root; parents are created. Throw std::runtime_error on failure.
    fs::path write_file(const fs::path& relative, std::string_view content) const;
    std::string read_file(const fs::path& relative) const;

    // Runs the built zembrel executable; args start with the dispatch token ("zembrel", ...).
    RunResult run_exe(const std::vector<std::string>& args, const std::string& input = {}) const;
    // Runs the real tmux on this sandbox's socket.
    RunResult tmux(const std::vector<std::string>& args) const;
    template <typename... Args>
        requires(std::constructible_from<std::string, Args> && ...)
    RunResult tmux(Args&&... args) const {
        return tmux(std::vector<std::string>{std::string(std::forward<Args>(args))...});
    }

    // The calls the recording stand-ins logged so far, in order; only `program`'s when given.
    std::vector<FakeCall> fake_calls(std::string_view program = {}) const;
    // The same calls as their whole JSON lines (with "input" where the stand-in recorded it).
    std::vector<nlohmann::json> fake_records(std::string_view program = {}) const;

    // Kills `pid` (and its process group when it leads one) at tear-down.
    void track(pid_t pid);

private:
    void kill_everything();
    void check_null_device() const;

    fs::path root_;
    std::string null_device_at_start_;  // null_device_trouble() when the sandbox was made
    fs::path saved_cwd_;
    std::vector<std::string> saved_env_;
    std::vector<std::pair<pid_t, std::string>> tracked_;  // pid and its start time
};

// GoogleTest fixture: each test gets a fresh `sandbox`.
class SandboxTest : public ::testing::Test {
protected:
    Sandbox sandbox;
};

}  // namespace zembrel::testing
