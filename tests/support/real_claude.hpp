// The real `claude` program (installed by scripts/bootstrap into the test tool cache) run inside a
// sandbox against the stand-in model API: its own HOME prepared to skip every first-run screen,
// the stand-in's base URL and a fake key, telemetry and auto-update off.
//
//   TEST_F(SomeTest, Works) {
//       ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
//       ModelApi api(sandbox);
//       RealClaude claude(sandbox, api);        // environment set, `claude` on the sandbox's PATH
//       claude.trust(project);                  // before starting it interactively there
//       RunResult r = claude.print({"hi"}, project);
//   }
//
// What the program needs to start straight into its prompt (found by running it here):
//   ~/.claude.json  {"hasCompletedOnboarding": true,
//                    "customApiKeyResponses": {"approved": [<last 20 characters of the key>]},
//                    "projects": {<dir>: {"hasTrustDialogAccepted": true}}}
//   ANTHROPIC_BASE_URL, ANTHROPIC_API_KEY, DISABLE_TELEMETRY=1, DISABLE_AUTOUPDATER=1 and
//   CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 (nothing but the stand-in is ever contacted).
// Behind a stand-in base URL `--permission-mode auto` refuses actions that need the vendor's
// server check: a test that needs a tool used runs it with another permission mode.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_api.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/backends/base.hpp"

namespace zembrel::testing {

// The installed program, or none when scripts/bootstrap has not installed it.
std::optional<fs::path> real_claude_program();
// Why a test that needs the program is skipped.
std::string real_claude_missing();

// Skips the calling test, with the reason, when the real program is not installed.
#define ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE()                                                        \
    do {                                                                                          \
        if (!::zembrel::testing::real_claude_program()) GTEST_SKIP() << ::zembrel::testing::real_claude_missing(); \
    } while (false)

class RealClaude {
public:
    // The fake key; the program asks about it unless its last 20 characters are approved.
    static constexpr const char* API_KEY = "sk-ant-api03-zembrel-stand-in-key-0123456789abcdefghijAA";

    // Links the program as `claude` into the sandbox's PATH front directory, writes
    // ~/.claude.json and sets the environment (the sandbox restores it). Throws
    // std::runtime_error when the program is not installed.
    RealClaude(Sandbox& sandbox, const ModelApi& api);

    const fs::path& program() const { return program_; }
    // Marks `dir` as a trusted project in ~/.claude.json, so no trust question greets a start there.
    void trust(const fs::path& dir);

    // Runs `claude -p <args...>` in `cwd` with standard input closed; killed after `seconds`.
    RunResult print(const std::vector<std::string>& args, const fs::path& cwd, double seconds = 120) const;
    // Runs `claude <args...>` in `cwd` as given (no -p added).
    RunResult run(const std::vector<std::string>& args, const fs::path& cwd, double seconds = 120) const;

private:
    void write_state() const;

    Sandbox& sandbox_;
    fs::path program_;
    std::vector<std::string> trusted_;
};

// A project in the sandbox where workspaces of the real program are built: the stand-in API, the
// program on it, zembrel's programs installed and put back on the panes' PATH by the user's
// profile (a login shell reads /etc/profile, which may set PATH afresh), the project trusted and
// the working directory. Skipped without the program: a derived SetUp calls this one first and
// returns when `IsSkipped()` or `HasFatalFailure()`.
class RealClaudeProjectTest : public SandboxTest {
protected:
    void SetUp() override;

    // The screen of the pane `pane_id` names (empty once it is gone).
    std::string screen() const;
    // Builds the project's workspace: `zembrel` with `args`, given three minutes.
    RunResult build_workspace(const std::vector<std::string>& args = {"--tmux", "--no-watchdog"}) const;
    // `role`'s pane in the project's workspace (none when it has none), its id kept in `pane_id`.
    backends::PanePtr role_pane(const std::string& role);
    // Builds the project's workspace with `args` and types `task` into the chief's pane.
    void start_task_in_chief(const std::vector<std::string>& args, const std::string& task);
    // The same into `role`'s pane (which the workspace must have: `--eager` for a role other
    // than the entry one), then watches the chief's pane (`screen()`).
    void start_task_in(const std::string& role, const std::vector<std::string>& args, const std::string& task);
    // The screen of every role's pane, for a failure message.
    std::string screens() const;
    // Writes the agent program "bin/<name>" for the panes (`--ai <name>`): `claude` with the words
    // `before` and `after` around the launch's arguments, and the permission mode "auto", which
    // refuses every tool use behind a stand-in base URL, given as "acceptEdits".
    void write_accept_edits_claude(const std::string& name, const std::string& before = "",
                                   const std::string& after = "");

    const fs::path project = sandbox.root() / "project";
    std::unique_ptr<ModelApi> api;
    std::unique_ptr<RealClaude> claude;
    std::string pane_id;
};

}  // namespace zembrel::testing
