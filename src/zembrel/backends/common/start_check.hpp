// Why an agent did not come up in its pane, read from what the pane shows: the shell could not find
// the program, the program exited, or it waits on a screen only the user can answer (signing in,
// trusting the folder). The backends call it when a freshly launched agent does not show its
// prompt, or shows one of those screens, and report its reason and advice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zembrel::backends::common {

struct StartProblem {
    std::string reason;  // one sentence: what the pane shows
    std::string advice;  // what the user does about it
    bool operator==(const StartProblem&) const = default;
};

// The advice of the texts that end in "run zembrel again": "close this workspace (tmux -L zembrel
// kill-session -t <session>, or exit its panes)" with the session named exactly and quoted for a
// shell, since a bare kill-session ends whichever session tmux picks; "close this workspace (exit
// its panes)" for a workspace without a tmux session.
std::string close_workspace_advice(const std::optional<std::string>& tmux_session);

// What the pane shows, with `agent_gone` telling whether the agent the launch started is not
// there (it never started, ended, or left the terminal to another program: presence.hpp) and
// `ready` whether the agent's prompt is on screen. When the agent is gone, `screen` should hold
// only what lies above the shell's cursor (the shell's prompt is no word of the agent's).
// `program` names the agent's program in the texts; `tmux_session` the workspace's session in the
// advice to close it. None when the agent is ready and shows nothing only the user can answer.
std::optional<StartProblem> diagnose_start(std::string_view screen, bool agent_gone, bool ready,
                                           std::string_view program,
                                           const std::optional<std::string>& tmux_session = std::nullopt);

// `screen` without the role's banner, the line the launch prints ahead of the agent (" CHIEF "
// for chief): no word of the agent's either. Unchanged when its first non-blank line is another.
std::string after_banner(std::string_view screen, std::string_view role);

}  // namespace zembrel::backends::common
