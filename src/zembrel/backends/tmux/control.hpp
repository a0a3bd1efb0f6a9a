// Driving the agent in a tmux pane: waiting for its prompt, checking that typed text was taken,
// interrupting a turn, starting a fresh conversation, retuning it in place, quitting and
// relaunching it, and clearing half-typed input. The pane is named by its tmux pane id; the
// agent by its registry name (none: $ZEMBREL_AGENT, else claude), resolved on every call, so an
// unknown name raises the registry's error before the pane is touched. The waits and retries
// belong to the shared pane procedures (common_screen, common_relaunch); this module binds them
// to one pane through tmux_cli. Every wait sleeps on `pacing`'s clock.
//
// A screen that tmux cannot capture is never read as an idle agent or as a prompt that left the
// input line: those answers would report a stopped or submitted agent that may be neither.
// tmux errors of typing commands (TmuxCommandError) and time-outs (BackendUnavailableError) pass.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/backends/base.hpp"
#include "zembrel/backends/common/tunables.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/backends/tmux/runs.hpp"
#include "zembrel/config/records.hpp"

namespace zembrel::backends::tmux {

// The backend's name in the shared procedures' messages and in each pane's ZEMBREL_TERMINAL.
inline constexpr std::string_view BACKEND_NAME = "tmux";

// Whether the agent runs in the pane `process` describes (common::agent_present of the session and
// role its options name, on the pane's terminal): false for none (a pane that is gone), for a pane
// without those options, when the agent recorded at launch has exited or another program holds
// the terminal, and when the recorded process is one of another terminal.
bool agent_running(const std::optional<cli::PaneProcess>& process);

// Raises AgentNotRunningError (naming the pane's role) when the pane is there and its agent does
// not run in it.
void require_agent(const std::string& pane_id);

// True as soon as the agent runs in the pane (require_agent's test) and its input box is drawn
// (the adapter's input_box; the glyph may have scrolled off under a long text); after
// CLAUDE_READY_TIMEOUT_SECONDS AgentNotRunningError when, at the last look, the pane was there
// without its agent, else false (a pane that is gone, an unreadable screen, an agent that never
// drew its box). A shell prompt drawing the glyph never counts as ready. `ready_screen`, when
// given, receives the screen that showed the agent ready, and `ready_process` the pane's process
// and tags read with it.
bool wait_ready(const std::string& pane_id, const AgentName& agent, const common::Pacing& pacing = {},
                std::string* ready_screen = nullptr, std::optional<cli::PaneProcess>* ready_process = nullptr);

// True once `text` has left the agent's input (common::left_input: the box no longer holds it,
// nor more paste placeholders than `placeholders_before` when that is given), at once for a
// blank text; polls for SUBMIT_CONFIRM_TIMEOUT_SECONDS and decides on one last capture. A capture
// that fails counts as "still there": only a screen read can confirm a submit.
bool confirm_submitted(const std::string& pane_id, const std::string& text, const AgentName& agent,
                       const common::Pacing& pacing = {}, std::optional<std::size_t> placeholders_before = std::nullopt);

// Every operation below that types raises AgentNotRunningError, typing nothing, when the pane's
// agent does not run (interrupt_pane, reset_input and relaunch_role look once; the others while
// they wait for the agent's prompt).

// Stops the agent's running turn (interrupt key up to three times, each given time to take
// effect): true when the screen then shows no turn running, or showed none to begin with. False
// when the agent has no interrupt key, stays busy, or its screen could not be read (logged).
bool interrupt_pane(const std::string& pane_id, const AgentName& agent, const common::Pacing& pacing = {});

// Types the agent's new-session command ("/new") and presses Enter once the agent is ready;
// true when sent (nothing checks that the agent obeyed). False, typing nothing, with the warning
// "Gave up waiting for claude to be ready - skipping /new" when it never became ready.
bool send_new(const std::string& pane_id, const AgentName& agent, const common::Pacing& pacing = {});

// Switches the live agent's model/effort with its retune lines (typed at the ready prompt,
// confirmed, then the prompt awaited again). False at once, touching nothing, when the agent has
// no line for this request; false when a step gave up (logged by the shared procedure).
bool retune_role(const std::string& role, const std::string& pane_id, const RetuneRoleArgs& args,
                 const common::Pacing& pacing = {});

// Clears text typed at an idle agent's prompt with its interrupt key. False, sending nothing,
// when the agent has no interrupt key, a turn is running, or the screen could not be read.
bool reset_input(const std::string& pane_id, const AgentName& agent, const common::Pacing& pacing = {});

// Everything a pane launch needs besides the pane: the workspace options it writes and what the
// launch command is composed from.
struct PaneLaunch {
    std::string marker;
    std::string instance;
    std::string root;
    std::string template_name;
    config::PaneConfig pane_cfg;
    bool auto_handoff = true;
    bool lazy = false;
    bool think = false;
    bool saver = false;
    int max_items = DEFAULT_MAX_ITEMS;
    bool isolate = true;
    bool operator==(const PaneLaunch&) const = default;
};

// The launch that a relaunch or a lazy reveal gives a role of a running workspace: the stored
// hand-off flag and template name ("" for none) from the workspace's `rows`, `lazy` as given,
// think and saver as the session's markers say now, DEFAULT_MAX_ITEMS whatever the workspace
// was built with, and isolation only when the template and the launch configuration both allow it.
PaneLaunch role_launch(const std::string& marker, const std::string& instance, const std::string& root,
                       const config::Template& template_, const config::PaneConfig& pane_cfg, const Rows& rows,
                       bool lazy);

// Quits the agent, waits for its session-end record and a shell, then calls `launch` with the
// role's launch (role_launch over the rows listed before quitting, with their lazy flag; think,
// saver and isolation read just before launching). The role's pane configuration is the first of
// the template's panes with this role: without one, false before any tmux command.
// `matching_rows` lists the workspace's rows (marker and instance of `args`). False, typing
// nothing, for an agent that cannot report quitting. Errors of `launch` pass.
bool relaunch_role(const std::string& role, const std::string& pane_id, const RelaunchRoleArgs& args,
                   const std::function<Rows()>& matching_rows, const std::function<void(const PaneLaunch&)>& launch,
                   const common::Pacing& pacing = {});

}  // namespace zembrel::backends::tmux
