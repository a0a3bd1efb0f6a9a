// Why an agent did not come up in its pane, read from what the pane shows: the shell could not find
// the program, the program exited, or it waits on a screen only the user can answer (signing in,
// trusting the folder). The backends call it when a freshly launched agent does not show its
// prompt, or shows one of those screens, and report its reason and advice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/state/paths.hpp"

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

// "<role>.not-running" in the session directory: written with the reason when a launch failed,
// read by the status board while the role's turn record is not newer.
inline constexpr std::string_view NOT_RUNNING_SUFFIX = "not-running";

std::string not_running_marker_path(std::string_view root, std::string_view role, const state::Instance& instance);

// Writes the role's not-running marker: the reason and a line feed.
void record_not_running(std::string_view root, const state::Instance& instance, std::string_view role,
                        std::string_view reason);

// A role whose agent did not start: its marker's reason (first line), path and modification time.
struct NotRunning {
    std::string reason;
    std::string path;
    double since = 0.0;
};

// The role's not-running marker when there is one and the role's turn record (written by the
// agent's own hooks, so it ran since) is not newer; none otherwise.
std::optional<NotRunning> not_running(std::string_view root, std::string_view role, const state::Instance& instance);

// What a caller saw of a role's pane: whether the launched agent is there (presence.hpp), the
// screen and whether it shows the agent's prompt.
struct PaneSeen {
    bool agent_present = false;
    std::string_view screen{};
    bool ready = false;
};

// Whether what was seen is the agent up: present, at its prompt, and showing nothing only the
// user can answer (the trust and sign-in screens show the prompt glyph too).
bool shows_agent_up(const PaneSeen& seen);

// Removes the role's not-running marker; true when there was one to remove.
bool clear_not_running(std::string_view root, const state::Instance& instance, std::string_view role);

// Removes the role's not-running marker once its agent is up after all (the user answered the
// screen it waited on, or it was started again): present, at its prompt, and showing nothing
// only the user can answer (diagnose_start finds nothing). True when a marker was removed.
bool clear_not_running_once_up(std::string_view root, const state::Instance& instance, std::string_view role,
                               const PaneSeen& seen);

// Every role of the session with such a marker, by role name (sorted).
std::vector<std::pair<std::string, NotRunning>> not_running_roles(std::string_view root, const state::Instance& instance);

}  // namespace zembrel::backends::common
