// Whether the agent a pane was given is there to take typed text. The launch records the process
// id of the shell that runs the agent program in a file of the session state directory (owner-only);
// text goes into the pane only while that process lives, is still that launch's shell (its
// command line names the file), belongs to the pane's terminal where the backend knows it, and its
// process group is its terminal's foreground group. A wrapper that does not exec keeps the agent
// in its group and so still counts; an agent that exited, a shell of any name, a program started
// after the agent in the foreground, and a launch in another terminal do not, whatever the file
// says. Nothing here reads the screen or knows the name of a program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zembrel/state/paths.hpp"

namespace zembrel::backends::common {

// "<role>.agent-pid" in the session state directory: the agent's process id and a line feed.
std::string agent_pid_path(std::string_view root, const state::Instance& instance, std::string_view role);

// The shell text that runs `command` (shell text, run by `sh`) as a job of its own whose shell
// first records its process id in `pid_path`, then runs the command and lives as long as it:
// sh -c '<record>; trap : INT QUIT; eval "$1"' sh <pid_path> <command>, both quoted. The agent
// and any wrapper's children stay in that job's process group. The record never follows a link:
// the old file is removed and the new one created exclusively, readable by its owner only.
std::string recording_agent_pid(const std::string& pid_path, const std::string& command);

// True while the process named in `pid_path` lives, is the recording shell of that file (its
// command line names it) and started no later than the file was written (a number the system has
// since handed to another process is not the agent), has `pane_terminal` (the pane's tty path, when
// the backend knows it) as its controlling terminal, and its group is that terminal's foreground
// group. False for a missing, linked, unreadable or malformed file.
bool agent_present(const std::string& pid_path, const std::optional<std::string>& pane_terminal = std::nullopt);

// The same for a role of a session.
bool agent_present(std::string_view root, const state::Instance& instance, std::string_view role,
                   const std::optional<std::string>& pane_terminal = std::nullopt);

}  // namespace zembrel::backends::common
