// The asset sync: brings what the tool installs outside its own installation into step with the
// running version (the agents' command files and hooks, the rendered role prompts, a copy of the
// model manifest, the tmux plugins and configuration, the seeded parts of templates.toml), once
// per version and installed agent through a sentinel file; and the uninstall, which takes most of
// it out again.
// Logs on "zembrel.assets_sync", every line at INFO.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/platform/version.hpp"

namespace zembrel::maintenance::assets_sync {

// Destinations, from the user's home folder (read on every call).
std::string prompts_dest();       // ~/.ai/prompts, the rendered role prompts
std::string models_dest();        // ~/.ai/models.toml, the copy of the shipped manifest
std::string sync_sentinel_dir();  // ~/.config/zembrel, beside config.toml

// sync_sentinel_dir() joined with ".asset-sync-<version>".
std::string _sync_sentinel_path(std::string_view version = platform::VERSION);

struct SyncOptions {
    // The asset tree to read; none: the one shipped beside the executable.
    std::optional<std::string> assets{};
};

// The agents this version's sentinel says were synced (its lines, one name each); none when
// there is no sentinel. An empty sentinel, as earlier builds wrote it, names no agent; something
// other than a file at its name stands for every agent.
std::optional<std::vector<std::string>> _synced_agents(std::string_view version = platform::VERSION);

// Runs the sync unless this version's sentinel exists and names every usable agent; true when it
// ran. So an agent installed after the first start is synced at the next one (its hooks and
// commands would otherwise never arrive). When nothing is to do this costs the agents' PATH
// look-ups and one small read. Two processes that start together take turns on a lock beside the
// sentinel, and the second then finds the sentinel and does nothing. The sentinel is written
// after the sync, naming the agents it synced; a failed sync writes none, so the next start runs
// it again; the error reaches the caller.
bool sync_if_needed(std::string_view version = platform::VERSION, const SyncOptions& options = {});

// The whole sync, every step, whatever is on disk; no sentinel read or written. The first step
// that fails ends it (what earlier steps did stays done). Returns the usable agents it synced.
std::vector<std::string> sync_assets(const SyncOptions& options = {});

// The entry of "zembrel-sync-assets": bare INFO logging on standard error, then sync_assets().
// Arguments are ignored. Errors reach the caller (status 1).
int main(const std::vector<std::string>& argv);

// Copies the regular files directly in `src_dir` (links to files count) into `dest_dir`
// (created), each replacing a file of its name; returns how many. Nothing else in `dest_dir` is
// touched. A missing `src_dir` raises OsError.
int _copy_all(const std::string& src_dir, const std::string& dest_dir);

// The same for role prompt templates: each read as UTF-8 (CR LF and lone CR read as LF; invalid
// UTF-8 raises InvalidValue), rendered with the tier tables, written under its name.
int _copy_prompts(const std::string& src_dir, const std::string& dest_dir);

// Replaces `dest_dir` by a copy of the tree `src_dir` (links in the source followed; permission
// bits and modification times kept); returns the number of regular files below `dest_dir` then.
int _copy_tree(const std::string& src_dir, const std::string& dest_dir);

// Removes the hooks of every known agent (installed or not), the shipped command files from every
// command directory, the shipped prompts and the manifest copy; logs the counts and that
// templates.toml stays. Removal is by shipped file name alone. Plugins, the tmux configuration
// and the sync sentinels stay, so a later start of the same version puts nothing back;
// `zembrel-sync-assets` does.
void uninstall(const SyncOptions& options = {});

// Deletes from `dest_dir` every entry named like a regular file directly in the asset tree's
// `subdir` ("commands" or "prompts"); returns how many. A missing `dest_dir` gives 0.
int _remove_bundled(std::string_view subdir, const std::string& dest_dir, const SyncOptions& options = {});

}  // namespace zembrel::maintenance::assets_sync
