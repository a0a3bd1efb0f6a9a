// The tool's two hooks in Cursor's user hook file ("~/.cursor/hooks.json", shared by every
// project): a "stop" entry that runs the hand-off command and a "preToolUse" entry that runs the
// guard for the write tools. Installing and removing change only the tool's own entries; a hook
// file whose hooks are not in the shape Cursor's agent reads is refused with an Error naming the
// file and what to do, and left untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zembrel::agents::cursor_hooks {

// The value given to a missing "version" of the hook file.
inline constexpr int CURSOR_HOOKS_VERSION = 1;

// "~/.cursor/hooks.json", the home directory taken once (agents/homes).
std::string hooks_path();

// The command an entry runs: its "command" (none when it has no text command).
std::vector<std::optional<std::string>> commands_of(const nlohmann::ordered_json& entry);

// Adds the entries that are missing ("version" 1 and the lists too when absent). `matcher` is the
// guard entry's tool matcher. Returns the hook file when it was written (created with its
// directory when missing), else nothing.
std::vector<std::string> install_hooks(std::string_view matcher);

// Removes every entry that runs only the hand-off command from "stop" and the guard from
// "preToolUse", drops what that emptied, and deletes the file when nothing but "version" is
// left. Returns the hook file when it was rewritten or deleted.
std::vector<std::string> uninstall_hooks();

}  // namespace zembrel::agents::cursor_hooks
