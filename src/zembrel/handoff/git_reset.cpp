/*
 * Moves a checkout to the branch a new topic starts from by running git commands as child
 * processes, one after another. The target comes from the session's base-branch file, else from
 * asking git for the trunk, and is checked as a branch name before a command that changes the
 * checkout gets it. One wrapper runs each command and turns a missing git, a missing folder or a
 * time-out into an empty result. Failures of git end the reset early or are passed over, and
 * stashed work is not reapplied.
 */
#include "zembrel/handoff/git_reset.hpp"

#include <unistd.h>

#include <cerrno>

#include "zembrel/handoff/context.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::handoff {

namespace {

// The outcome of one git command: none when it could not start (git or the folder missing) or
// timed out, with the reason in `error`.
struct GitRun {
    std::optional<process::RunResult> result;
    std::string error;
    // False for a git that gave no answer as well as for a non-zero exit; callers that must tell
    // the two apart look at `result`.
    bool ok() const { return result && result->returncode == 0; }
};

GitRun git(const std::string& root, std::vector<std::string> args, double timeout) {
    args.insert(args.begin(), "git");
    GitRun run;
    try {
        // A time-out gives the child its own process group, which the time-out kills whole.
        process::RunResult result = process::run(
            args, {.cwd = root, .env = {.set = {{"GIT_TERMINAL_PROMPT", "0"}}}, .timeout = timeout});
        if (result.timed_out) {
            run.error = pyfmt::format("Command %r timed out after %s seconds", {args.back(), timeout});
            return run;
        }
        run.result = std::move(result);
    } catch (const OsError& error) {
        // A missing program or folder is an ordinary outcome here; other start failures, such as a
        // denied permission, go on to the caller.
        if (error.code() != ENOENT && error.code() != ENOTDIR) throw;
        run.error = error.what();
    }
    return run;
}

// A leading "-" is refused before git sees it as an option. A check that cannot run or times out
// counts as invalid too.
bool valid_branch_name(const std::string& root, const std::string& name) {
    if (name.empty() || name.front() == '-') return false;
    const GitRun check = git(root, {"check-ref-format", "--branch", name}, GIT_READ_TIMEOUT_SECONDS);
    return check.ok();
}

// The object id of the newest stash entry; none when there is no stash, since --verify then exits
// non-zero, or when git fails.
std::optional<std::string> stash_top(const std::string& root) {
    const GitRun top = git(root, {"rev-parse", "-q", "--verify", "refs/stash"}, GIT_READ_TIMEOUT_SECONDS);
    if (!top.ok()) return std::nullopt;
    return pyfmt::strip(top.result->out);
}

}  // namespace

std::optional<std::string> _read_base_branch(std::string_view root, const state::Instance& instance) {
    const std::string path = state::base_branch_marker_path(root, instance);
    if (!files::is_file(path)) return std::nullopt;
    const std::optional<std::string> text = files::read_text(path);
    if (!text) return std::nullopt;
    std::string branch = pyfmt::strip(pyfmt::decode_replace(*text));
    if (branch.empty()) return std::nullopt;
    return branch;
}

std::optional<std::string> _detect_trunk(const std::string& root) {
    const GitRun head = git(root, {"symbolic-ref", "refs/remotes/origin/HEAD"}, GIT_READ_TIMEOUT_SECONDS);
    if (!head.result) return std::nullopt;
    if (head.result->returncode == 0) {
        const std::string ref = pyfmt::strip(pyfmt::decode_replace(head.result->out));
        // "refs/remotes/origin/main" has its last slash at index 19, so the text from 20 on,
        // "main", is returned.
        return ref.substr(ref.rfind('/') + 1);
    }
    for (const std::string candidate : {"main", "master"}) {
        const GitRun verify = git(root, {"rev-parse", "--verify", candidate}, GIT_READ_TIMEOUT_SECONDS);
        // No answer from git ends the search, rather than spending another time-out on the next
        // candidate.
        if (!verify.result) return std::nullopt;
        if (verify.result->returncode == 0) return candidate;
    }
    logger().warning(pyfmt::format("Cannot detect trunk branch in %s", {root}));
    return std::nullopt;
}

std::optional<std::string> _current_branch(const std::string& root) {
    const GitRun current = git(root, {"branch", "--show-current"}, GIT_READ_TIMEOUT_SECONDS);
    if (!current.ok()) return std::nullopt;
    return pyfmt::strip(pyfmt::decode_replace(current.result->out));
}

void _reset_git_for_new_topic(const std::string& root, const state::Instance& instance) {
    const std::string worktree = state::worktree_marker_path(root, instance);
    // A marker that disappears between the check and the unlink is already in the wanted state.
    if (files::is_file(worktree) && ::unlink(worktree.c_str()) != 0 && errno != ENOENT) {
        throw OsError(errno, "unlink", worktree);
    }
    std::optional<std::string> target = _read_base_branch(root, instance);
    if (!target) target = _detect_trunk(root);
    if (!target) return;
    if (!valid_branch_name(root, *target)) {
        logger().warning(pyfmt::format("Branch reset skipped: %r is not a valid branch name", {*target}));
        return;
    }
    const std::optional<std::string> current = _current_branch(root);
    // A detached head ("") or an unknown branch never matches, so both take the stash and checkout
    // path.
    if (current && *current == *target) {
        git(root, {"pull", "--ff-only"}, GIT_CHANGE_TIMEOUT_SECONDS);
        return;
    }
    const std::optional<std::string> stash_before = stash_top(root);
    git(root, {"stash", "-u", "-m", std::string(STASH_MESSAGE)}, GIT_CHANGE_TIMEOUT_SECONDS);
    const std::optional<std::string> stash_after = stash_top(root);
    // git stash also exits 0 with nothing to save, so a changed top entry is the evidence: A then
    // A means nothing stashed, none then B means stashed.
    const bool stashed = stash_after && stash_after != stash_before;
    // "--" after the name: the name is a branch, never a path to check out.
    const GitRun checkout = git(root, {"checkout", *target, "--"}, GIT_CHANGE_TIMEOUT_SECONDS);
    if (!checkout.result) {
        logger().warning(pyfmt::format("Branch reset failed: %s", {checkout.error}));
        return;
    }
    if (checkout.result->returncode != 0) {
        std::string message = pyfmt::format("Branch reset failed (git checkout %s): %s",
                                            {*target, pyfmt::strip(pyfmt::decode_replace(checkout.result->err))});
        if (stashed) {
            // The id is named too because stash@{0} points to another entry once a later stash is
            // made.
            message += pyfmt::format(" - the working tree was stashed as stash@{0} (%s, %s); git stash pop restores it",
                                     {std::string(STASH_MESSAGE), *stash_after});
        }
        logger().warning(message);
        return;
    }
    // The result is ignored: when no fast-forward is possible, the branch stays at its local
    // commit and the switch still counts.
    git(root, {"pull", "--ff-only"}, GIT_CHANGE_TIMEOUT_SECONDS);
    logger().info(pyfmt::format("Branch reset: %s -> %s in %s", {current, *target, root}));
}

}  // namespace zembrel::handoff
