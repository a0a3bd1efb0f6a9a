// Which session of a project an operator command acts on. A pane knows its own (the pane
// environment names it); a command typed in the user's own shell acts on the project's live
// workspace, the one whose panes are up on the tool's tmux server, and refuses to guess between
// several. An instance given on the command line is the session's whole id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zembrel/state/paths.hpp"

namespace zembrel::operator_ {

// What the command does with the session: a view may read an empty or past one; a change
// (pause, unpause, cancel) must land where the watchdog and the status board look.
enum class Use { view, change };

// A workspace session up on the tool's tmux server: its instance and the roles of its panes.
struct LiveSession {
    std::string instance;
    std::vector<std::string> roles;
    bool operator==(const LiveSession&) const = default;
};

// The live sessions of the workspace `root` (already resolved), sorted by instance. None when
// tmux is missing or its server is not running.
std::vector<LiveSession> live_sessions(std::string_view root);

// The session the command acts on, from the `--instance` value `given`:
// - given and not empty: that session; when no session directory has that name, a view reads it
//   as given (an empty board), a change is refused.
// - given empty: the project-level session directory (none).
// - not given, in a pane of this project (ZEMBREL_INSTANCE with ZEMBREL_ORIGIN_ROOT or
//   ZEMBREL_ROOT naming `root`): the pane's session.
// - not given otherwise: the one live session; several: refused, listing them; none: a view
//   reads the most recently active session (none when there is none), a change is refused unless
//   `past_ok`, when it takes that session too.
// A refusal is logged and ends the command with ExitRequest{1}; a name that cannot be a session
// directory is refused like checked_instance does.
state::Instance target_session(std::string_view root, const std::optional<std::string>& given, Use use,
                               bool past_ok = false);

// Whether the session `instance` of the workspace `root` is a hub's: its panes on the tool's tmux
// server record a template that builds a hub workspace. Only the panes tell: a worker state file in
// the session directory proves nothing. A command started outside the workspace acts on its roles
// through the hub then.
bool is_hub_session(std::string_view root, const state::Instance& instance);

// The names of the project's session directories (the active project state directory's "s"
// directory), sorted; hidden entries skipped.
std::vector<std::string> session_names(std::string_view root);

}  // namespace zembrel::operator_
