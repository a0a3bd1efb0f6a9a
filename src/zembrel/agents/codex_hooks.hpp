// The tool's two hooks in Codex's hook file ("hooks.json" in the Codex home): the hand-off
// command on "Stop" and the guard command on "PreToolUse", and whether Codex has recorded the
// user's trust in both (Codex runs a hook only once the user has trusted it in an interactive
// run; it keeps one key per trusted hook in the "hooks.state" table of its "config.toml").
//
// The Codex home ($CODEX_HOME) and both files are read afresh on every call. Installing and removing change
// only the tool's own entries; a hook file whose hooks are not in the shape Codex uses is refused
// with an Error naming the file and what to do, and left untouched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zembrel::agents::codex_hooks {

// $CODEX_HOME when set and not empty ("~" expanded, nothing resolved), else "~/.codex" as the
// adapter took it once (agents/homes).
std::string resolve_codex_home();

// The hook file's path as Codex names it in its trust keys: the Codex home joined with
// "hooks.json", with repeated "/", "." parts and a trailing "/" dropped ("../" kept).
std::string hooks_path();

// The commands one entry runs: the "command" of each hook object of its "hooks" list, in order
// (none for a hook without a text command); empty for an entry without "hooks".
std::vector<std::optional<std::string>> commands_of(const nlohmann::ordered_json& entry);

// The position of the first entry of `entries` that is an object and runs `command`; entries of
// another type count in the positions. None when `entries` is not a list or no entry runs it.
std::optional<std::size_t> entry_index(const nlohmann::ordered_json& entries, std::string_view command);

// Adds the hand-off entry to "Stop" and the guard entry to "PreToolUse" where missing. Returns
// the hook file when it was written (created with its directory when missing), else nothing.
std::vector<std::string> install_hooks();

// Removes every entry that runs only the hand-off command from "Stop" and the guard command from
// "PreToolUse", drops what that emptied, and deletes the file when nothing is left. Returns the
// hook file when it was rewritten or deleted.
std::vector<std::string> uninstall_hooks();

// True when both entries are in the hook file and Codex's config.toml holds the trust key of
// each ("<hook file>:stop:<position>:0", "<hook file>:pre_tool_use:<position>:0"). Any file that
// is missing, unreadable or not in shape answers false.
bool hooks_trusted();

}  // namespace zembrel::agents::codex_hooks
