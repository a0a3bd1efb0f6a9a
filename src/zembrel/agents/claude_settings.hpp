// The two JSON files the Claude adapter writes before it starts a `claude` process, and names on
// that process's command line:
//   role-settings.json  (in the session's marker directory) given with --settings to every
//                       isolated pane and headless worker: the tool's hooks, permissions and status
//                       line, plus exactly two things from the user's own settings, the deny rules
//                       and the "tui" value;
//   marker-access.json  (in the session's marker directory) given with --settings to every pane
//                       that is not isolated: only the permissions that let the role write its
//                       markers without a question (the user's own settings still apply);
//   mcp-config.json     (in the project's state directory) given with --mcp-config to a hub
//                       workspace's entry pane: the tool's own MCP server, named "zembrel".
// Both are rebuilt whole on every launch that needs them; only Claude Code reads them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zembrel::agents {

// session_marker_dir(root, instance) + "/role-settings.json"; an empty instance is the flat session.
std::string role_settings_path(std::string_view root, const std::optional<std::string>& instance);

// The permission rule of the one command a role runs to learn its marker directory.
inline constexpr std::string_view MARKER_DIR_COMMAND_RULE = "Bash(printenv ZEMBREL_MARKER_DIR)";

// The permission rule of the command a role runs to learn whether the user may be asked.
inline constexpr std::string_view THINK_COMMAND_RULE = "Bash(printenv ZEMBREL_THINK)";

// The files a role writes into the marker directory, as rule patterns ("*" never crosses a "/"):
// the roles' ".done" and ".blocked" markers and the two run markers.
inline constexpr std::array<std::string_view, 4> MARKER_FILE_PATTERNS{"*.done", "*.blocked", "run.complete",
                                                                      "conductor-run"};

// The permission rules of the two commands that remove a run marker, as the prompts spell them
// (the variable itself, so the rule holds for any directory): the chief's removal of an earlier
// run's "run.complete" before it starts a new run, the conductor's of its "conductor-run" as it
// ends its run. The program asks for the same command with anything added or changed.
inline constexpr std::array<std::string_view, 2> REMOVE_RUN_MARKER_RULES{
    R"(Bash(rm -f "$ZEMBREL_MARKER_DIR/run.complete"))", R"(Bash(rm -f "$ZEMBREL_MARKER_DIR/conductor-run"))"};

// The permission rule of the command a role runs to record an item it leaves open, as its prompt
// spells it ("zembrel defer --role <role> --kind ..."); the program asks for a command that adds
// anything after an operator (";", "&&", "|", ...).
inline constexpr std::string_view DEFER_COMMAND_RULE = "Bash(zembrel defer --role:*)";

// `dir` as the literal text of a Claude path rule: "*", "[" and "]" escaped with a backslash.
// None when `dir` is not absolute or holds a character the program's matcher does not take
// literally even when escaped (a backslash, "?", a brace, a control character): such a
// directory gets no rule rather than one that also matches other directories.
std::optional<std::string> literal_rule_path(std::string_view dir);

// {"allow": [MARKER_DIR_COMMAND_RULE, THINK_COMMAND_RULE, DEFER_COMMAND_RULE,
// REMOVE_RUN_MARKER_RULES..., "Edit(/<dir>/<pattern>)" for each MARKER_FILE_PATTERNS entry],
// "additionalDirectories": [marker_dir]}: what a role needs to learn its session, write and remove
// its markers in `marker_dir`, outside the project, and record what it leaves open, without a
// permission question in any permission mode. The Edit rules are left out when literal_rule_path
// has none.
nlohmann::ordered_json marker_access_permissions(std::string_view marker_dir);

// The role settings document: "hooks" (Stop, PreToolUse with `guard_matcher`, every observed
// event), "tui" when the user's is text, "permissions" ("mcp__zembrel" first, then
// marker_access_permissions(marker_dir); deny = the user's text deny rules when there are any)
// and "statusLine". Reads the user's settings.json in the primary
// Claude configuration directory; a missing, unreadable or malformed one adds nothing.
nlohmann::ordered_json role_settings_document(std::string_view guard_matcher, std::string_view marker_dir);

// Writes the role settings document to role_settings_path (state::write_state_file: directories
// created, the file replaced atomically, owner-only) and returns the path. Throws OsError.
std::string write_role_settings(std::string_view root, const std::optional<std::string>& instance,
                                std::string_view guard_matcher);

// session_marker_dir(root, instance) + "/marker-access.json".
std::string marker_access_settings_path(std::string_view root, const std::optional<std::string>& instance);

// Writes {"permissions": marker_access_permissions(<the session's marker directory>)} as
// write_role_settings does; returns the path. Throws OsError.
std::string write_marker_access_settings(std::string_view root, const std::optional<std::string>& instance);

// session_marker_dir(root, none) + "/mcp-config.json": one per project, shared by every instance.
std::string mcp_config_path(std::string_view root);

// The status-line command: the self-invocation `prefix` followed by "hub" and "statusline", each
// word shell-quoted, joined by blanks.
std::string status_line_command(const std::vector<std::string>& prefix);

// {"mcpServers": {"zembrel": {"command": <executable>, "args": [<rest of the prefix>..., "mcp"]}}}
// from the tool's self-invocation prefix (by default the running executable's).
nlohmann::ordered_json mcp_config_document(const std::vector<std::string>& prefix);
nlohmann::ordered_json mcp_config_document();

// Writes the MCP configuration document as write_role_settings does; returns the path.
std::string write_mcp_config(std::string_view root);

}  // namespace zembrel::agents
