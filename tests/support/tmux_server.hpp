// Sessions on the tool's own tmux server (`tmux -L zembrel`, under the sandbox's TMUX_TMPDIR)
// for tests of the tmux backend's pieces, and the pane rows of one workspace as the backend's
// lookup lists them.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "zembrel/backends/common/presence.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/backends/tmux/runs.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::testing {

// The eleven fields of the backend's pane rows, in its order.
inline const std::vector<std::string> PANE_FIELDS{
    "pane_id",        "session_name", "@zb_workspace",   "@zb_instance",    "@zb_role", "@zb_auto_handoff",
    "@zb_lazy",       "@zb_template", "@zb_run_doc",     "@zb_run_started", "@zb_run_id"};

// Creates the detached session `name` (width x height cells) whose one pane runs `command` with
// `environment` ("NAME=value") on top of the server's; returns the pane's id.
inline std::string start_session(const std::string& name, const std::string& command,
                                 const std::vector<std::string>& environment = {}, int width = 120, int height = 40) {
    std::vector<std::string> words{"new-session", "-d", "-s", name, "-x", std::to_string(width), "-y",
                                   std::to_string(height), "-P", "-F", "#{pane_id}"};
    for (const std::string& variable : environment) {
        words.push_back("-e");
        words.push_back(variable);
    }
    words.push_back(command);
    return backends::tmux::cli::run(words);
}

// Tags the pane as a workspace pane the way a pane launch does (the six launch options).
struct PaneTags {
    std::string marker;
    std::string instance;
    std::string role;
    std::string auto_handoff = "1";
    std::string lazy = "0";
    std::string template_name = "";
};
inline void tag_pane(const std::string& pane_id, const PaneTags& tags) {
    using backends::tmux::cli::set_pane_option;
    set_pane_option(pane_id, "@zb_workspace", tags.marker);
    set_pane_option(pane_id, "@zb_instance", tags.instance);
    set_pane_option(pane_id, "@zb_role", tags.role);
    set_pane_option(pane_id, "@zb_auto_handoff", tags.auto_handoff);
    set_pane_option(pane_id, "@zb_lazy", tags.lazy);
    set_pane_option(pane_id, "@zb_template", tags.template_name);
}

// Starts `command` in the session `name` as a workspace pane's agent: the pane runs it the way a
// launch does (its process id recorded in the role's agent pid file, the session directory made
// first) and carries `tags`, which name that file. Returns the pane's id.
inline std::string start_agent_session(const std::string& name, const std::string& command, const PaneTags& tags,
                                       const std::vector<std::string>& environment = {}) {
    const std::string pid_path = backends::common::agent_pid_path(tags.marker, tags.instance, tags.role);
    files::make_dirs(paths::dirname(pid_path));
    // tmux starts a pane's command with `sh -c`, so the pane's first process becomes the agent.
    const std::string pane = start_session(name, backends::common::recording_agent_pid(pid_path, command), environment);
    tag_pane(pane, tags);
    return pane;
}

// Every pane of the server whose workspace option is `marker` (and instance option `instance`,
// when given), in tmux's listing order.
inline backends::tmux::Rows workspace_rows(const std::string& marker,
                                           const std::optional<std::string>& instance = std::nullopt) {
    backends::tmux::Rows rows;
    for (auto& row : backends::tmux::cli::list_panes_all(PANE_FIELDS)) {
        if (backends::tmux::row_value(row, "@zb_workspace") != marker) continue;
        if (instance && (!row.contains("@zb_instance") || row.at("@zb_instance") != *instance)) continue;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The words of the tmux calls the recording wrapper logged (after "-L zembrel" and any "-f
// <conf>"), only those that start with `first_word` when one is given.
inline std::vector<std::vector<std::string>> recorded_tmux_words(const Sandbox& sandbox,
                                                                 const std::string& first_word = {}) {
    std::vector<std::vector<std::string>> calls;
    for (const FakeCall& call : sandbox.fake_calls("tmux")) {
        std::vector<std::string> words(call.args.begin() + 2, call.args.end());
        // Every call of the tool reads its output as UTF-8 whatever the locale.
        EXPECT_TRUE(!words.empty() && words[0] == "-u") << ::testing::PrintToString(call.args);
        if (!words.empty() && words[0] == "-u") words.erase(words.begin());
        if (!words.empty() && words[0] == "-f") words.erase(words.begin(), words.begin() + 2);
        if (first_word.empty() || (!words.empty() && words[0] == first_word)) calls.push_back(std::move(words));
    }
    return calls;
}

// Puts the shipped tmux plugin pair (assets/tmux-plugins, modes kept) where the generated
// configuration loads it, as the asset sync does.
inline void install_tmux_plugins(const std::filesystem::path& plugins_dir) {
    std::filesystem::create_directories(plugins_dir);
    std::filesystem::copy(std::filesystem::path(ZEMBREL_SOURCE_DIR) / "assets" / "tmux-plugins", plugins_dir,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

// The names of the server's sessions, sorted by tmux.
inline std::vector<std::string> session_names() {
    try {
        return pyfmt::splitlines(backends::tmux::cli::run({"list-sessions", "-F", "#{session_name}"}));
    } catch (const backends::tmux::cli::TmuxCommandError&) {
        return {};
    }
}

// Ends the tool's own tmux server (`tmux -L zembrel` under TMUX_TMPDIR), if one runs, as
// kill_tmux_server(socket) does: the next command starts a server of its own.
inline void kill_tmux_server() {
    const char* tmpdir = std::getenv("TMUX_TMPDIR");
    kill_tmux_server(std::filesystem::path(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") /
                     ("tmux-" + std::to_string(::getuid())) / std::string(backends::tmux::cli::SOCKET_NAME));
}

}  // namespace zembrel::testing
