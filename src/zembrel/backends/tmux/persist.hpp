// Workspaces on the dedicated tmux server survive a reboot through the tmux-resurrect and
// tmux-continuum plugins (installed by the user under the plugin directory). This module names
// the tmux data home and its paths, generates the server's configuration that loads the plugins
// and installs two hooks, and is those hooks: `dump` saves the workspace options of every tagged
// pane after each save, `rehydrate` sets them again on the restored panes after each restore and
// then rewrites the rehydration marker that the tmux backend watches.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/backends/tmux/data_home.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::backends::tmux::persist {

// ---- the generated configuration ------------------------------------------------------------

// The command that runs the persistence entry: `program`, then `token` when there is one, then
// "dump" or "rehydrate".
struct PersistCommand {
    std::string program;
    std::optional<std::string> token;
    bool operator==(const PersistCommand&) const = default;
};

// The recorded executable path with the token "tmux-persist"; in a process that recorded none,
// the launcher "zembrel-tmux-persist" beside the running executable.
PersistCommand persist_command();

struct ConfOptions {
    bool persist = true;
    long long interval_minutes = 15;
    // The hook command; persist_command() when none.
    std::optional<PersistCommand> command;
};

// The configuration text, or none when persistence is off. Paths are shell-quoted inside the hook
// and run-shell commands and written as tmux strings, so a blank, a quote or a "#" in a path
// neither breaks the configuration nor adds lines to it. Reads no file.
std::optional<std::string> render_conf(const ConfOptions& options);

// Brings the configuration file in line with render_conf: deletes it when persistence is off (a
// missing file is fine; no directory is made), else writes it atomically unless it already holds
// exactly that text. File-system failures raise OsError.
void write_conf(const ConfOptions& options);

// True when both plugin entry files are regular files.
bool plugins_present();

// True when starting the server can bring workspaces back: the resurrect plugin's entry file and
// the saved pane tags (written by `dump` after every save) are both regular files. Without either,
// a restore has nothing to restore or nothing to re-tag it with.
bool restore_possible();

// The rehydration marker's modification time in epoch seconds, or none when it does not exist.
// Other failures raise OsError.
std::optional<double> marker_mtime();

// ---- the hooks ------------------------------------------------------------------------------

// Time-out of each tmux command the hooks send, in seconds.
inline constexpr double HOOK_TMUX_TIMEOUT_SECONDS = 10.0;

struct HookOptions {
    clock::Clock* clock = nullptr;  // for the saved time and the marker; clock::real() when null
};

// After a save: writes the workspace options of every tagged pane to the tag file (replaced
// atomically). A failed listing is logged as a warning and leaves the file as it was.
void dump(const HookOptions& options = {});

// After a restore: sets the saved options (those of ZB_KEYS only) again on the panes at the same
// positions, then rewrites the rehydration marker. A missing or unreadable tag file, a failed
// listing or a failed option is no error (the file silently, the others logged as a warning). A
// tag file of the wrong shape or a marker that cannot be written raises.
void rehydrate(const HookOptions& options = {});

// The entry of "zembrel-tmux-persist": `args` are the arguments after the dispatch token; exactly
// one, "dump" or "rehydrate". Sets up the bare-message logging on standard error, runs the hook
// and returns 0; for any other arguments writes the usage line to standard error and returns 2.
// Errors the hooks raise reach the caller (the dispatcher ends the process with status 1).
int main(const std::vector<std::string>& args);

}  // namespace zembrel::backends::tmux::persist
