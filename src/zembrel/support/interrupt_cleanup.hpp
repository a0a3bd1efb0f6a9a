// A command run when the process is ended by an interrupt while work that must not be left half
// done is under way: Ctrl-C (SIGINT), kill (SIGTERM) or a closed terminal (SIGHUP).
//
//   interrupt_cleanup::Guard guard({"tmux", "-L", "x", "kill-session", "-t", "=s"});
//   ... build; an interrupt here runs the command, then the process ends by that signal ...
//   // leaving the scope restores the previous handlers
//
// The handler may run at any instruction, so it does only async-signal-safe things with what the
// constructor prepared: it first waits (at most CHILD_WAIT_SECONDS) for the children the process
// is running, so that a command already under way (one creating what the cleanup removes) has
// finished; then it runs the command with standard streams on /dev/null (at most
// COMMAND_WAIT_SECONDS, then SIGKILL); then it ends the process by the same signal, so the parent
// sees the usual status (130 for Ctrl-C in a shell). A signal that was ignored when the guard was
// made stays ignored.
#pragma once

#include <string>
#include <vector>

namespace zembrel::interrupt_cleanup {

inline constexpr double CHILD_WAIT_SECONDS = 10.0;
inline constexpr double COMMAND_WAIT_SECONDS = 5.0;

class Guard {
public:
    // argv[0] is looked up on PATH now (a slash in it is taken as a path). Throws OsError ENOENT
    // when it cannot be found, InvalidValue for an empty argv or when another Guard is alive (one
    // piece of such work at a time per process).
    explicit Guard(const std::vector<std::string>& argv);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

}  // namespace zembrel::interrupt_cleanup
