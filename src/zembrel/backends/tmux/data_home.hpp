// The tmux data home: where everything the tool's dedicated tmux server needs across restarts
// lives (the generated configuration, the plugin trees, the saved pane tags). The tmux command
// layer reads the configuration path from here; persistence writes what the paths name.
#pragma once

#include <string>

namespace zembrel::backends::tmux::persist {

// Where everything the dedicated server needs across restarts lives.
struct DataHome {
    std::string data_home;          // <XDG_DATA_HOME or ~/.local/share>/zembrel
    std::string plugins_dir;        // <data_home>/tmux-plugins, the two plugin trees
    std::string tmux_data_dir;      // <data_home>/tmux
    std::string conf_path;          // <tmux_data_dir>/zembrel.tmux.conf, the generated configuration
    std::string tags_dir;           // <tmux_data_dir>/tags
    std::string last_tags_path;     // <tags_dir>/last.json, the saved pane tags
    std::string rehydrated_marker;  // <tmux_data_dir>/rehydrated-at, rewritten after each restore
    std::string resurrect_entry;    // <plugins_dir>/resurrect/resurrect.tmux
    std::string continuum_entry;    // <plugins_dir>/continuum/continuum.tmux
    bool operator==(const DataHome&) const = default;
};

// The paths under a given data home directory ("<...>/zembrel").
DataHome data_home_at(const std::string& data_home);

// The data home the environment names: XDG_DATA_HOME when set and not empty, else the home
// directory's .local/share; then "zembrel". Reads the environment on every call.
std::string data_home_from_env();

// This process's tmux data home, resolved from the environment on first use and kept, so every
// part of one process agrees on it. Creates nothing.
const DataHome& paths();

// The tmux data directory lists every workspace's path (the saved pane tags) and holds the
// server's configuration: it and what the tool writes there are the owner's alone.
inline constexpr unsigned PRIVATE_DIR_MODE = 0700;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;

// Creates `dir` (the tmux data directory or a directory below it) and its missing ancestors, the
// data directory and those below it owner-only, and narrows every existing one from the data
// directory down to `dir` to owner-only (a link among them is left as it is). Throws OsError when
// `dir` cannot be made.
void make_private_dirs(const std::string& dir);

// Makes the next paths() resolve the data home from the environment again: for a process that
// changed its environment on purpose (a test's sandbox). What paths() handed out stays valid.
void forget_paths();

}  // namespace zembrel::backends::tmux::persist
