// What the tool typed into a role's pane and has not seen taken. Every writer of the tool types
// through the backend's send_role_prompt (a hand-off, a message or question, the watchdog's
// notices, the run-complete notice, cancel's replacement text). A writer killed between its paste
// and an Enter that took (kill -9, or the user's Escape aborting the Stop hook that carried a
// hand-off) leaves its text in the agent's input, and the next writer would take it for the
// user's draft and paste behind it: one submission of both texts. So the send records its text
// in "<role>.typed" of the session directory before it pastes, and forgets it once it sees the
// text leave the input; the next send that finds exactly that text standing in the input knows it
// for the tool's own leftover and may empty it.
//
// One record per pane, replaced by each send: only the last text typed can be what the input
// holds whole. A record of a text no longer in the input is harmless, since it is acted on only
// when the input shows that very text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zembrel::state::pane_leftover {

// "<role>.typed" in `session_dir` (the session state directory, state::session_marker_dir).
std::string path(std::string_view session_dir, std::string_view role);

// Records `text` as typed into the pane and not yet seen taken, replacing any earlier record:
// written owner-only by an atomic replace (not synced), never through a link, its directory made
// when missing. A file-system error is logged at debug level and swallowed: without the record a
// leftover is only not recognised.
void record(const std::string& path, std::string_view text);

// The recorded text; none when there is no record or it cannot be read (a link, what is not a
// regular file, malformed content).
std::optional<std::string> read(const std::string& path);

// Removes the record (a link at the path is removed, never followed). Errors as for `record`.
void forget(const std::string& path);

}  // namespace zembrel::state::pane_leftover
