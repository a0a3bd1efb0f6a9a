#include "support/real_claude.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/process.hpp"

namespace zembrel::testing {

namespace {

fs::path install_dir() { return ZEMBREL_REAL_CLAUDE_DIR; }

fs::path installed_program() { return install_dir() / "node_modules/.bin/claude"; }

}  // namespace

std::optional<fs::path> real_claude_program() {
    // With an error code passed in, a file system error counts as not installed instead of
    // throwing.
    std::error_code ec;
    // The stamp is written only after a whole install.
    if (!fs::exists(install_dir() / ".installed", ec) || !fs::exists(installed_program(), ec)) return std::nullopt;
    return installed_program();
}

std::string real_claude_missing() {
    return std::string("the real claude ") + ZEMBREL_REAL_CLAUDE_VERSION + " is not installed at " +
           installed_program().string() + " (scripts/bootstrap installs it)";
}

// The check for the program comes first, so a missing install throws before the environment is
// touched.
RealClaude::RealClaude(Sandbox& sandbox, const ModelApi& api) : sandbox_(sandbox) {
    const auto program = real_claude_program();
    if (!program) throw std::runtime_error(real_claude_missing());
    program_ = *program;
    sandbox_.install_program("claude", program_);
    ::setenv("ANTHROPIC_BASE_URL", api.base_url().c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", API_KEY, 1);
    ::setenv("DISABLE_TELEMETRY", "1", 1);
    ::setenv("DISABLE_AUTOUPDATER", "1", 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    // The user's own settings must not reach the program.
    for (const char* name : {"CLAUDE_CONFIG_DIR", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "CLAUDECODE"}) ::unsetenv(name);
    write_state();
}

void RealClaude::trust(const fs::path& dir) {
    // The path becomes absolute against the current directory at the time of the call, and dots
    // are folded by text alone: "/w/a/../p" gives "/w/p", with no symbolic link resolved.
    trusted_.push_back(fs::absolute(dir).lexically_normal().string());
    write_state();
}

// Builds the whole file from `trusted_` each time, so anything the program has added to it
// meanwhile is replaced.
void RealClaude::write_state() const {
    // The state holds only the key's last 20 characters: of a 24-character key, those from index 4
    // on. The key must have at least 20, or the subtraction wraps round and substr throws.
    const std::string key = API_KEY;
    // Made an object explicitly, because a default JSON value would be written as null when no
    // directory is trusted.
    nlohmann::ordered_json projects = nlohmann::ordered_json::object();
    for (const std::string& dir : trusted_) projects[dir] = {{"hasTrustDialogAccepted", true}};
    const nlohmann::ordered_json state = {
        {"hasCompletedOnboarding", true},
        {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", nlohmann::json::array()}}},
        {"projects", projects},
    };
    files::atomic_write((sandbox_.home() / ".claude.json").string(), state.dump(2) + "\n");
}

RunResult RealClaude::print(const std::vector<std::string>& args, const fs::path& cwd, double seconds) const {
    std::vector<std::string> argv{"-p"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd, seconds);
}

RunResult RealClaude::run(const std::vector<std::string>& args, const fs::path& cwd, double seconds) const {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
        const auto done = process::run(argv, {.cwd = cwd.string(), .timeout = seconds});
        // A negative code follows the shell's rule for a program ended by a signal: -9 becomes 128
        // + 9 = 137.
        const int status = done.returncode < 0 ? 128 - done.returncode : done.returncode;
        return RunResult{status, done.out, done.err, done.timed_out};
    } catch (const Error& e) {
        // A program that could not be run gives 127, the shell's status for a command not found,
        // so callers get a result and no exception.
        return RunResult{127, "", "cannot run " + argv.front() + ": " + e.what(), false};
    }
}

void RealClaudeProjectTest::SetUp() {
    ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
    api = std::make_unique<ModelApi>(sandbox);
    ASSERT_TRUE(api->ok()) << api->error();
    claude = std::make_unique<RealClaude>(sandbox, *api);
    sandbox.install_zembrel();
    // `$PATH` is left for the login shell to expand, which puts the sandbox's programs ahead of
    // whatever the path holds by then.
    sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
    fs::create_directories(project);
    claude->trust(project);
    ASSERT_EQ(::chdir(project.c_str()), 0);
    // No persona prompts or user-level hooks unless a test syncs them (`zembrel-sync-assets`
    // always does): each prompt then carries its "/<role> " prefix, run by the shipped plugin.
    ::setenv("ZEMBREL_SKIP_ASSET_SYNC", "1", 1);
}

std::string RealClaudeProjectTest::screen() const {
    return backends::tmux::cli::try_capture_pane(pane_id).value_or("");
}

RunResult RealClaudeProjectTest::build_workspace(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"zembrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {}, 180);
}

void RealClaudeProjectTest::start_task_in_chief(const std::vector<std::string>& args, const std::string& task) {
    start_task_in("chief", args, task);
}

// The assertions return from this helper only, so a caller that goes on must check for a fatal
// failure itself.
void RealClaudeProjectTest::start_task_in(const std::string& role, const std::vector<std::string>& args,
                                          const std::string& task) {
    const RunResult built = build_workspace(args);
    ASSERT_EQ(built.status, 0) << built.err;
    backends::tmux::TmuxBackend backend;
    const backends::PanePtr pane = role_pane(role);
    ASSERT_TRUE(pane) << role;
    ASSERT_TRUE(backend.send_role_prompt(role, pane, {.text = task, .submit = true})) << screen();
    // Looking up the chief last points `pane_id` at its pane, so later screen captures show the
    // chief whichever role got the task.
    ASSERT_TRUE(role_pane("chief"));
}

std::string RealClaudeProjectTest::screens() const {
    std::string all;
    for (const std::string_view role : state::CANONICAL_ROLES) {
        const std::string id = role_pane_id(std::string(role));
        if (id.empty()) continue;
        all += "==== " + std::string(role) + "\n" + backends::tmux::cli::try_capture_pane(id).value_or("") + "\n";
    }
    return all;
}

// The wrapper turns each argument that is exactly "auto" into "acceptEdits" and keeps the others
// whole, spaces included. `before` and `after` are pasted in unquoted, so the shell splits them
// into words.
void RealClaudeProjectTest::write_accept_edits_claude(const std::string& name, const std::string& before,
                                                      const std::string& after) {
    const fs::path wrapper = sandbox.write_file(
        "bin/" + name, "#!/bin/bash\nargs=()\nfor a in \"$@\"; do [ \"$a\" = auto ] && a=acceptEdits; args+=(\"$a\"); done\n"
                       "exec claude " + (before.empty() ? "" : before + " ") + "\"${args[@]}\"" +
                           (after.empty() ? "" : " " + after) + "\n");
    fs::permissions(wrapper, fs::perms::owner_all);
}

backends::PanePtr RealClaudeProjectTest::role_pane(const std::string& role) {
    backends::tmux::TmuxBackend backend;
    backends::PanePtr pane = backend.find_role_pane({.marker = project.string(), .role = role});
    // When no pane is found, `pane_id` keeps the value of the previous lookup.
    if (pane) pane_id = backends::tmux::as_tmux_pane(pane).pane_id;
    return pane;
}

}  // namespace zembrel::testing
