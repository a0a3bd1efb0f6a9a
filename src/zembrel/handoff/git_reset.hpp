// Bringing the project's git checkout back to the branch new work forks from when a new topic
// starts: the session's base branch, else the trunk (origin's default branch, else a local "main"
// or "master"). A different branch is stashed (untracked files included) before the checkout, and
// the target is fast-forwarded. git runs in the project folder with its output captured (the
// hook's standard output is its answer to the agent), without a terminal prompt, with standard
// input from /dev/null, in its own process group that a time-out kills.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zembrel/state/paths.hpp"

namespace zembrel::handoff {

inline constexpr std::string_view STASH_MESSAGE = "zembrel: auto-stash before new topic";
inline constexpr double GIT_READ_TIMEOUT_SECONDS = 10.0;
inline constexpr double GIT_CHANGE_TIMEOUT_SECONDS = 30.0;

// The stripped content of the session's "base-branch" file; none when it is not a regular file or
// holds only white space. Throws OsError when it exists but cannot be read.
std::optional<std::string> _read_base_branch(std::string_view root, const state::Instance& instance);

// origin's default branch, else "main", else "master" when they exist; none otherwise (warned when
// git answered) and when git cannot start or times out.
std::optional<std::string> _detect_trunk(const std::string& root);

// The current branch ("" on a detached head); none when git fails, cannot start or times out.
std::optional<std::string> _current_branch(const std::string& root);

// Deletes the worktree marker, then moves the checkout to the target branch (see above). A target
// that is not a valid branch name (such as "-f") is refused with a warning and never reaches git
// as an option. Never fails for git's sake; file-system errors on the markers pass through.
void _reset_git_for_new_topic(const std::string& root, const state::Instance& instance);

}  // namespace zembrel::handoff
