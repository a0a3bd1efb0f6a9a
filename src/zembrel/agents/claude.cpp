/*
 * Builds the command lines that start Claude Code and turns its screens, hook events and
 * transcripts into the adapter's answers. launch_command is the base of both ways to start it: a
 * pane gets its line as it stands, and headless_command appends the arguments of one turn.
 * Building a line can write the settings file the line names, so the call has effects on disk.
 * Screen, hook and transcript work is handed to helpers. The write and ask-user tool sets meet in
 * guard_hook_matcher, which serves both the installed hooks and isolated launches.
 */
#include "zembrel/agents/claude.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "zembrel/agents/claude_config.hpp"
#include "zembrel/agents/claude_hooks.hpp"
#include "zembrel/agents/claude_screen.hpp"
#include "zembrel/agents/claude_settings.hpp"
#include "zembrel/agents/claude_transcript.hpp"
#include "zembrel/agents/hooks.hpp"
#include "zembrel/platform/assets.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::agents {

namespace {

// A pane's session name: the instance's first eight characters and the role, or the role alone.
std::string session_name(std::string_view role, std::string_view instance) {
    if (instance.empty()) return std::string(role);
    // Decoding first makes the cut fall between code points, where cutting the UTF-8 bytes could
    // split a character. Instance "0123456789ab" with role "planner" gives "01234567-planner".
    std::u32string head = pyfmt::decode_utf8(instance);
    if (head.size() > 8) head.resize(8);
    return pyfmt::encode_utf8(head) + "-" + std::string(role);
}

}  // namespace

std::optional<std::string> claude_plugin_dir() {
    try {
        const std::string dir = paths::join(platform::assets::shipped_assets_dir(), "claude-plugin");
        if (files::is_dir(dir)) return dir;
    } catch (const OsError&) {
        // No executable path, no shipped assets: the pane starts without the role commands.
    }
    return std::nullopt;
}

bool ClaudeAgent::is_installed() const { return process::which("claude").has_value(); }

std::string ClaudeAgent::launch_command(std::string_view role, std::string_view base_command,
                                        const LaunchOptions& options) const {
    std::string line(base_command);
    // The per-session files need both the root and the instance. With either missing or empty the
    // line gets no --settings, and none of the isolation flags even when `isolate` is set.
    const bool session = options.root && !options.root->empty() && !options.instance.empty();
    if (options.isolate && session) {
        // The flags below load only the project and local setting sources, so hooks that
        // install_hooks put into the user's own settings do not apply. The guard matcher is
        // therefore handed over for the session's own file.
        const std::string settings = write_role_settings(*options.root, options.instance, guard_hook_matcher());
        line += " --setting-sources project,local --strict-mcp-config --settings " + shlex::quote(settings);
        // Such a session reads none of the user's commands (~/.claude/commands): the roles' own
        // come from the shipped plugin, where "/<role>" finds them as skills.
        if (const std::optional<std::string> plugin = claude_plugin_dir()) line += " --plugin-dir " + shlex::quote(*plugin);
    } else if (session) {
        // Without --setting-sources the user's settings still load, and this file comes on top of
        // them.
        line += " --settings " + shlex::quote(write_marker_access_settings(*options.root, options.instance));
    }
    // An empty list counts like an absent one: no flag is added, so it does not mean "no tools".
    if (options.tools && !options.tools->empty()) {
        // One shell word: a tool name such as "Bash(git log:*)" must not reach the shell as syntax.
        line += " " + shlex::quote("--tools=" + strings::join(*options.tools, ","));
    }
    if (options.autocompact && !options.autocompact->empty()) line += " --autocompact " + shlex::quote(*options.autocompact);
    // The session name goes with the persona file only; a role started without one is named by the
    // slash command that prompt_prefix puts before its prompts.
    if (options.prompt_file) {
        line += " --append-system-prompt-file " + shlex::quote(*options.prompt_file);
        line += " --name " + shlex::quote(session_name(role, options.instance));
    }
    return line;
}

std::string ClaudeAgent::prompt_prefix(std::string_view role, const std::optional<std::string>& prompt_file) const {
    // Callers must pass the same `prompt_file` here as to launch_command. If the two differ, the
    // role reaches the agent twice or not at all.
    return prompt_file ? std::string() : "/" + std::string(role) + " ";
}

std::string ClaudeAgent::headless_command(std::string_view role, std::string_view base_command, std::string_view text,
                                          const HeadlessOptions& options) const {
    // --session-id creates a session under an id the caller has chosen, so the caller can pass the
    // same id with `resume` set for the next turn.
    const std::string session_flag = options.resume ? "--resume " : "--session-id ";
    return launch_command(role, base_command, options.launch) + " -p " + session_flag +
           shlex::quote(options.session_id) + " --output-format stream-json --verbose " + shlex::quote(text);
}

HubEntryLaunch ClaudeAgent::hub_entry_launch(std::string_view root, const std::optional<std::string>&) const {
    return {.flags = "--mcp-config " + shlex::quote(write_mcp_config(root)),
            .environment = {{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"}}};
}

// These names also go into the guard matcher. After a change here, the next install_hooks run
// rewrites the matcher of guard entries already in the settings files.
std::set<std::string> ClaudeAgent::write_tools() const { return {"Write", "Edit", "MultiEdit", "NotebookEdit"}; }

std::set<std::string> ClaudeAgent::ask_user_tools() const { return {"AskUserQuestion"}; }

std::string ClaudeAgent::write_path(const Json& tool_input) const { return file_path_member(tool_input); }

std::vector<std::string> ClaudeAgent::install_hooks() const { return claude_hooks::install_hooks(guard_hook_matcher()); }

std::vector<std::string> ClaudeAgent::uninstall_hooks() const { return claude_hooks::uninstall_hooks(); }

std::vector<std::string> ClaudeAgent::hook_files() const { return claude_hooks::settings_files(); }


int ClaudeAgent::emit_denial(std::string_view reason, std::ostream& out, std::ostream&) const {
    return emit_pretooluse_denial(reason, out);
}

std::vector<std::string> ClaudeAgent::command_dirs() const {
    std::vector<std::string> dirs = claude_config_dirs();
    for (std::string& dir : dirs) dir += "/commands";
    return dirs;
}

InputBox ClaudeAgent::input_box(std::string_view screen) const {
    return read_framed_input(screen, CLAUDE_CAPABILITIES.ready_marker);
}

std::optional<UsageLimit> ClaudeAgent::usage_limit(std::string_view screen) const {
    return claude_screen::usage_limit(screen, clock::real().wall());
}

bool ClaudeAgent::is_busy(std::string_view screen) const { return claude_screen::is_busy(screen); }

bool ClaudeAgent::user_interrupted(std::string_view screen) const { return claude_screen::user_interrupted(screen); }

std::optional<std::string> ClaudeAgent::turn_verdict(std::string_view event) const {
    if (event == "UserPromptSubmit") return "busy";
    // SessionEnd counts as idle too, because a session can end in mid-turn without a Stop, and no
    // other event here would end the busy verdict.
    if (event == "Stop" || event == "SessionEnd") return "idle";
    return std::nullopt;
}

std::optional<UsageSlice> ClaudeAgent::usage_since(const UsageQuery& query) const {
    return claude_usage_since(query.session_id, query.transcript_path, query.offset);
}

std::string ClaudeAgent::guard_hook_matcher() const {
    // std::set keeps the names sorted, so the text is the same on each call:
    // "AskUserQuestion|Edit|MultiEdit|NotebookEdit|Write". add_guard compares it with the matcher
    // in the file and reports a change on any difference.
    std::set<std::string> tools = write_tools();
    tools.merge(ask_user_tools());
    return strings::join(tools, "|");
}

}  // namespace zembrel::agents
