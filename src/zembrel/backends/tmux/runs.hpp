// The tmux backend's workspace facts and run naming. A workspace keeps what later processes must
// know in user options on its own panes; these functions read them from the pane rows of one
// workspace (every pane whose "@zb_workspace" matches, in tmux's listing order, as the backend's
// lookup returns them) and write them back through tmux_cli. A getter reads the first row only; a
// setter writes every row. Nothing is cached: the caller lists the rows afresh for each call.
//
// Errors: an option write that tmux refuses (a pane gone since the listing) raises
// TmuxCommandError and the rows after it are not written; a tmux time-out raises
// BackendUnavailableError. Titles and renames absorb tmux's refusals.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/backends/tmux/options.hpp"
#include "zembrel/backends/tmux/text.hpp"

namespace zembrel::backends::tmux {

using Rows = std::vector<tmux::text::Row>;

// The longest run slug that goes into a session name.
inline constexpr std::size_t SLUG_MAX_LEN = 30;

// The part of a session name that every name of one workspace shares: its first two
// "-"-separated fields ("zb-1a2b3c4d" of "zb-1a2b3c4d-add-oauth-login"), or the whole name when
// it holds no "-". Never fails.
std::string _session_prefix(std::string_view session);

// The run document's path as a session-name slug: its file name without one ".md" (any case)
// and one leading "dddd-dd-dd-" date (any decimal digits), every run of other than ASCII letters
// and digits made one "-", trimmed of "-", lower-cased, cut to SLUG_MAX_LEN; "run" when nothing
// is left. Never empty, never fails.
std::string _slugify_run_doc(std::string_view doc);

// The value of `field` in the row, "" when the row lacks it.
std::string row_value(const tmux::text::Row& row, std::string_view field);

// Automatic hand-off / lazy build: true only when the first row's option is exactly "1"; false
// without rows.
bool get_auto_handoff(const Rows& rows);
bool get_lazy(const Rows& rows);
// The template name / run id of the first row; none when empty or there are no rows.
std::optional<std::string> get_template_name(const Rows& rows);
std::optional<std::string> get_run_id(const Rows& rows);

// The first row's run document and start time, each none when empty (or without rows). A start
// time that does not read as a number (a hand-edited or damaged tag file can restore one) reads
// as none, with a warning, rather than failing every hand-off that asks.
RunDoc get_run_doc(const Rows& rows);

// Stores the run document ("" for none) and the start time on every row's pane, then, when there
// is a document, names the sessions and retitles the panes after it. Clearing the document
// renames nothing back. Values go through tmux_cli's option write, which drops control
// characters, so a stored value can never break a listing into extra rows.
void set_run_doc(const Rows& rows, const std::optional<std::string>& doc, double started_at);

// Stores the run id on every row's pane; nothing else changes.
void set_run_id(const Rows& rows, const std::string& run_id);

// Titles every row's pane "<slug> · <role>", then renames each session of the rows (in the order
// of their first rows) to "<prefix>-<slug>"; when tmux refuses that name (taken by another
// instance) and the session carries an instance, to that name plus "-" and the instance's first
// four characters. A refused rename leaves the old name. Logs nothing.
void _rename_sessions_for_task(const Rows& rows, const std::string& doc);

}  // namespace zembrel::backends::tmux
