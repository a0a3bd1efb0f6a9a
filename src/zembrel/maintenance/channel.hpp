// How the running copy of the tool was installed (its install channel), and every copy of the
// tool on the command search path. The self-update branches on the channel; the doctor warns
// about shadowed copies.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zembrel::maintenance::channel {

// The channel marker's file name, directly in the installation prefix.
inline constexpr std::string_view CHANNEL_MARKER_NAME = ".zembrel-channel";

// One copy of the tool found on the search path.
struct Channel {
    std::string name;         // "npm", "pipx" or "unknown"
    std::string binary_path;  // the search-path directory joined with "zembrel", links unresolved
    bool operator==(const Channel&) const = default;
};

// "Channel('<name>', '<binary_path>')", each field as a quoted literal.
std::string to_string(const Channel& channel);

// True for the self-contained build, which this one always is: a single executable (with its
// launchers) that carries everything it needs.
bool _is_compiled();

// The root of the installation the running program belongs to: the folder above the one holding
// the executable (`<prefix>/bin/zembrel-exec`), links unresolved.
std::string installation_prefix();

// installation_prefix() joined with CHANNEL_MARKER_NAME.
std::string _marker_path();

// What decides a channel, handed in so that both forms of the tool can be judged.
struct InstallFacts {
    bool compiled = true;
    std::string prefix;
};

// The channel for these facts: "npm" for the self-contained build; else the marker's trimmed
// content when it is exactly "npm" or "pipx"; else "pipx" for a prefix containing "/pipx/venvs/",
// "npm" for one containing "/node_modules/", and "pipx" otherwise. Never fails.
std::string channel_for(const InstallFacts& facts);

// The running copy's channel: channel_for the running program. Never fails; nothing cached.
std::string installed_channel();

// The clone of the tool's repository that a copy built from source runs from: the nearest folder
// above `executable` holding both ".git" (a folder, or a worktree's file) and an executable
// "scripts/run". None for a copy that lies elsewhere (npm's package tree, a copy of its own).
std::optional<std::string> checkout_above(const std::string& executable);

// Whether `folder` is such a clone: ".git" and an executable "scripts/run" in it.
bool is_checkout(const std::string& folder);

// The source folder this build was configured from, as the build recorded it.
std::string build_source_dir();

// Whether npm installed the copy whose executable is `executable`: its real path (links
// resolved) lies in an npm package tree, below a "node_modules" folder.
bool npm_installed(const std::string& executable);

// The clone a copy built from source belongs to, wherever its build tree or installation lies:
// `recorded` (the source folder of its build), resolved, while that is still a clone; else the
// clone above `executable`; none for any other copy.
std::optional<std::string> clone_of(const std::string& executable, const std::string& recorded);

// Every distinct copy of the tool on PATH, in PATH order: each executable regular file named
// "zembrel" (links followed) counted once by its canonical path, labelled by that path.
std::vector<Channel> competing_installs();

}  // namespace zembrel::maintenance::channel
