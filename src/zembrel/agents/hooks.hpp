// The agents' own JSON settings documents (Claude Code's settings.json, the hooks.json files of
// Codex and Cursor's agent) and the tool's hook entries in them: the hook command names, the
// events that get the observation hook, a reader that turns a broken file into advice, a writer
// that backs the old file up first, and the operations on one event's list of entries.
//
// Every adapter changes such a file in one cycle: check the commands it is about to register,
// read the document, change its entry lists in memory, and write it back only when something
// changed (pruning emptied containers first when removing).
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zembrel::agents {

using Json = nlohmann::ordered_json;

// Bare names of the tool's hook launchers; the agent program finds them on its search path.
inline constexpr std::string_view HANDOFF_HOOK_COMMAND = "zembrel-handoff";
// A retired spelling of the Stop hook: never installed, removed wherever it is found.
inline constexpr std::string_view LEGACY_HANDOFF_HOOK_COMMAND = "zembrel:handoff";
inline constexpr std::string_view GUARD_HOOK_COMMAND = "zembrel-guard";
// Registered for Claude Code only.
inline constexpr std::string_view OBSERVE_HOOK_COMMAND = "zembrel-observe";

// The Claude Code hook events that receive the observation hook, in the order they are installed.
inline constexpr std::array<std::string_view, 11> OBSERVE_EVENTS{
    "UserPromptSubmit", "SessionEnd",    "Notification", "PermissionRequest", "PermissionDenied", "StopFailure",
    "SubagentStart",    "SubagentStop",  "PreCompact",   "PostCompact",       "PostModelSwitch",
};

// What every caller passes: the command that installs the hooks again, and the backup word.
inline constexpr std::string_view HOOKS_RETRY_HINT = "zembrel-sync-assets";
inline constexpr std::string_view HOOKS_BACKUP_SUFFIX = "bak";

// The commands one hook entry runs, in order; none where the entry names no command.
using CommandsOf = std::function<std::vector<std::optional<std::string>>(const Json& entry)>;

// The parsed document at `path`; a new empty object when nothing exists there (a dangling link
// included). Throws Error "<path> is not valid JSON (<fault>). zembrel needs to <purpose>. Fix or
// move that file, then re-run '<retry_hint>'." for text that is not JSON (an empty file
// included), and Error "<path> does not hold a JSON object. zembrel needs to <purpose>. ..." for
// JSON that is not an object: every caller edits it as one, and such a file is left alone. JSON
// this program cannot hold (nested more than json_in::MAX_NESTING_DEPTH deep, a number beyond
// every double) throws Error "<path> holds JSON zembrel cannot read (<why>). zembrel needs to ...".
// Other failures (unreadable file, a directory, bytes that are not UTF-8) are thrown as they are.
Json read_json_document(const std::string& path, std::string_view purpose, std::string_view retry_hint);

// Writes `doc` to `path` indented by two spaces, ASCII only, with a final line feed; a file that
// already holds exactly that text is left as it is. Otherwise an existing file is first copied to "<name>.<backup_suffix>-%Y%m%d-%H%M%S" beside it (never over an earlier
// backup; logged "Backed up %s to %s" on "zembrel.agents.hooks"), then replaced atomically keeping
// its permissions; a symbolic link stays and its target is rewritten. Missing directories are
// created. Throws OsError; when the backup fails the file is not touched.
void write_json_document(const std::string& path, const Json& doc, std::string_view backup_suffix);

// The text write_json_document writes for `doc`.
std::string json_document_text(const Json& doc);

// Refuses a hook document whose hooks are not in the shape the agent program reads, before
// anything is changed: "hooks", when present, must be an object whose every event is a list of
// objects, and with `nested_hooks` (Codex: entries that hold a "hooks" list) each entry's "hooks",
// when present, a list of objects. Throws Error "<path> does not hold hooks in the form
// <program> uses (<what>). zembrel needs to <purpose>. Fix or move that file, then re-run
// 'zembrel-sync-assets'."
void check_hooks_shape(const std::string& path, const Json& doc, std::string_view program, bool nested_hooks,
                       std::string_view purpose);

// The commands of one entry of the nested shape Claude Code and Codex share: the "command" of each
// object in the entry's "hooks" list, none for an item without a text one.
std::vector<std::optional<std::string>> nested_commands_of(const Json& entry);

// True when some entry of the list `entries` runs `command` (stops at the first one).
bool entry_installed(const Json& entries, std::string_view command, const CommandsOf& commands_of);

// Removes from `entries` every entry that runs `command` and nothing else; an entry that also
// runs another command, or runs nothing, stays. True when something was removed.
bool remove_command_entries(Json& entries, std::string_view command, const CommandsOf& commands_of);

// Removes the member at the end of the key path `keys` when its value is empty (null, false, 0,
// "", [] or {}), then the same one level up, and so on to `container`'s own member. Does nothing
// at all when a node on the way is not an object or lacks the next key.
void prune_empty(Json& container, const std::vector<std::string>& keys);

// One event of a hook file and the tool's command it runs there.
struct EventCommand {
    std::string_view event;
    std::string_view command;
};

// Removes from `doc`'s "hooks" object every entry that runs each event's command, then prunes
// those events and "hooks" where they are left empty; whether anything was removed. A document
// without a "hooks" object is left as it is.
bool remove_event_commands(Json& doc, std::initializer_list<EventCommand> commands, const CommandsOf& commands_of);

// The removal the agents' own hook files (Codex's, Cursor's) share: nothing when `path` does not
// exist or holds no "hooks" object; refuses a document in the wrong shape (check_hooks_shape, the
// purpose "remove its handoff and guard hooks there"); removes each event's command
// (remove_event_commands) and, when something was removed, deletes the file if `nothing_left`
// says the rest is empty, else writes it back with a backup. A symbolic link at `path` is never
// deleted: the file it points to is written, emptied of the tool's entries. The paths changed.
std::vector<std::string> uninstall_hook_file(const std::string& path, std::string_view program, bool nested_hooks,
                                             std::initializer_list<EventCommand> commands,
                                             const CommandsOf& commands_of,
                                             const std::function<bool(const Json&)>& nothing_left);

// A hook command must be a bare name or an absolute path: a relative path would resolve against
// the hook file's directory. Throws Error "Hook command '<command>' is neither a bare command
// name nor an absolute path. ..." otherwise.
void assert_path_independent_command(std::string_view command);

// The PreToolUse denial that Claude Code and Codex read on standard output: one line
// {"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny",
// "permissionDecisionReason": <reason>}}. Returns the hook's exit status, 0.
int emit_pretooluse_denial(std::string_view reason, std::ostream& out);

}  // namespace zembrel::agents
