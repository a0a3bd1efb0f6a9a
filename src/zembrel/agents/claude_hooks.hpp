// The tool's hooks in Claude Code's own settings files ("settings.json" of every Claude
// configuration directory): the Stop hook that runs the hand-off, the PreToolUse guard hook for
// the write and ask-user tools, and the observation hook on every observed event. Each call reads
// the file once, changes it in memory and writes it (with one backup) only when something changed.
//
// A settings file whose hook entries are not in the shape Claude Code uses (a "hooks" member
// that is not an object, an event that is not a list of objects, ...) is refused with an Error
// naming the file and what to do, and left untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zembrel::agents::claude_hooks {

// The commands one Claude hook entry runs: the "command" of each object in its "hooks" list
// (none where a hook has no text command); empty for an entry without "hooks".
std::vector<std::optional<std::string>> commands_of(const nlohmann::ordered_json& entry);

// Installing into one settings file; each returns true exactly when it wrote the file. A missing
// file (and its directory) is created.
// The Stop entry running the hand-off command, replacing any entry of the retired command.
bool install_handoff_hook(const std::string& settings_path);
// The PreToolUse entry running the guard with `matcher`; existing guard entries get `matcher`.
bool install_guard_hook(const std::string& settings_path, std::string_view matcher);
// An entry running the observation command on every observed event that lacks one.
bool install_observe_hooks(const std::string& settings_path);

// Removing from one settings file; a missing file is left missing and answers false. Emptied
// event lists and an emptied "hooks" member are dropped; the file itself stays.
bool remove_handoff_hook(const std::string& settings_path);
bool remove_guard_hook(const std::string& settings_path);
bool remove_observe_hooks(const std::string& settings_path);

// All three steps on "settings.json" of every Claude configuration directory, after checking
// that every hook command is a bare name or an absolute path, each file read and written (and
// backed up) once. Return the files written, in directory order. Errors end the call; files of earlier directories keep their changes.
std::vector<std::string> install_hooks(std::string_view guard_matcher);
std::vector<std::string> uninstall_hooks();
// The "settings.json" of every Claude configuration directory, in directory order.
std::vector<std::string> settings_files();

}  // namespace zembrel::agents::claude_hooks
