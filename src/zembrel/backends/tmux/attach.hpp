// Bringing a workspace session to the user where no viewer application exists (off macOS): the
// terminal the command runs in attaches to the session, or, without one, the command that would
// attach is logged for the user to run.
#pragma once

#include <string>
#include <vector>

namespace zembrel::backends::tmux {

// tmux -L zembrel -u attach -t <session>: attaches the calling terminal to the session on the
// dedicated server, drawing UTF-8 whatever the locale says.
std::vector<std::string> attach_command(const std::string& session);

// The same as one shell line, the session name quoted.
std::string attach_command_line(const std::string& session);

// With `terminal` (standard input and output are terminals): runs attach_command on this terminal
// and waits until the client ends (the user detaches, or the session ends); returns tmux's exit
// status (128 + the signal for a client killed by one). Without: logs at INFO "Attach to the
// workspace with: <attach_command_line>" and returns 0. Throws OsError when tmux cannot be
// started.
int attach_here(const std::string& session, bool terminal);

}  // namespace zembrel::backends::tmux
