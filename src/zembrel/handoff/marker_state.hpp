// What the hand-off engine knows about a hand-off marker ("<role>.done", "<role>.blocked"),
// kept in empty sibling files whose modification time is compared with the marker's: the marker
// is never edited. A state file covers its marker when it is a regular file at least as new as the
// marker (equal times count as covered).
//
//   <marker>.handed-off   the marker was handed off (written after the prompt was delivered); its
//                         time is that of the marker text delivered, so a marker written again
//                         while its earlier text was on its way stays fresh
//   <marker>.handing-off  a prompt for it was about to be typed (written before typing; holds the
//                         destination role): a run that died before its record leaves it, and
//                         the next run asks the destination's turn record before typing again
//   <marker>.prompt-left  its prompt left the destination's input (written after the send that
//                         saw it there and then saw it go; names the destination and the time of
//                         that send): no later run types it again, whatever it can tell of the
//                         destination's turn
//   <marker>.topic-opened (a dispatching role's ".done") the new topic its hand-off opened: the
//                         run and the run the work came from; written, synced, before the
//                         delivery, so a later attempt only delivers (the hand-off believes it
//                         only while that run is the workspace's current one)
//   <marker>.budget-checked the budget check's verdict on the hand-off (its kind, projection and
//                         the role the work was meant for); written, synced, before the delivery,
//                         so a later attempt reroutes as the first did and checks nothing again
//   <marker>.notified     the terminal-state notification for it was posted
//   <marker>.nagged       (".done" only) the role was last nagged for a missing marker then
//
// ".prompt-left", ".topic-opened" and ".budget-checked" belong to the marker text whose time they
// hold: a marker written again is a new hand-off, which types its prompt, opens its topic and
// checks the budget anew.
//
// A marker is absent (no regular file), fresh (not covered by ".handed-off") or handed off.
// Hand-offs of one role's markers take turns on "<role>.handoff.lock" in the session directory
// (_handoff_lock_path): two Stop hooks for one marker would otherwise both deliver it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zembrel/handoff/context.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/tiers/budget_check.hpp"

namespace zembrel::handoff {

inline constexpr std::string_view HANDOFF_STATE_SUFFIX = ".handed-off";
inline constexpr std::string_view NOTIFIED_STATE_SUFFIX = ".notified";
inline constexpr std::string_view NAG_STATE_SUFFIX = ".nagged";
inline constexpr std::string_view INTENT_STATE_SUFFIX = ".handing-off";
inline constexpr std::string_view PROMPT_LEFT_STATE_SUFFIX = ".prompt-left";
inline constexpr std::string_view TOPIC_STATE_SUFFIX = ".topic-opened";
inline constexpr std::string_view BUDGET_STATE_SUFFIX = ".budget-checked";

// The lock file a role's hand-offs take turns on.
std::string _handoff_lock_path(std::string_view root, std::string_view role, const state::Instance& instance);

// Records, before any typing, that the marker's prompt is about to go to `destination_role`.
void _mark_handing_off(const std::string& marker_path, const std::string& destination_role);
// When a run recorded such an intent for the marker as it stands (the intent at least as new as
// the marker) without recording the hand-off: the intent's time and its destination role.
struct HandoffIntent {
    double at = 0;
    std::string destination_role{};
};
std::optional<HandoffIntent> _pending_intent(const std::string& marker_path);

// A prompt that left the destination's input: the destination role and the wall-clock time (epoch
// seconds) just before the send that typed it.
struct PromptLeft {
    std::string destination_role{};
    double sent_at = 0;
};
// Records that the prompt for the marker text written at `written_ns` left the input. Throws
// OsError when it was not written.
void _mark_prompt_left(const std::string& marker_path, long long written_ns, const PromptLeft& prompt);
// The record of _mark_prompt_left for the marker as it stands now; none when there is none, it is
// for an earlier text of the marker, it cannot be read, or its send time is not between the
// marker's write and `clock`'s wall time now. Like the other two records it is read only as a
// regular file at its own path: a symbolic link there reads as none.
std::optional<PromptLeft> _prompt_left(const std::string& marker_path, clock::Clock& clock);

// The new topic a dispatching role's marker opened: the run it started (none for a role that
// opens no run) and the run the finished work belonged to. No text of the record ever reaches a
// prompt: anyone who can write beside the marker can write the record.
struct OpenedTopic {
    std::optional<std::string> run_id{};
    std::optional<std::string> item_run_id{};
    bool operator==(const OpenedTopic&) const = default;
};
// Records, synced to disk, the topic opened for the marker text written at `written_ns`. Throws
// OsError when it was not written.
void _mark_topic_opened(const std::string& marker_path, long long written_ns, const OpenedTopic& topic);
// The record of _mark_topic_opened for the marker as it stands now, as _prompt_left reads its own.
// Members it does not know (the prompt note older versions kept) are passed over. Whether the
// record is to be believed is the caller's to judge against the workspace.
std::optional<OpenedTopic> _opened_topic(const std::string& marker_path);

// The budget check's decision on a hand-off: the role the work was meant for and the verdict.
struct BudgetDecision {
    std::string intended_role{};
    tiers::budget::Verdict verdict{};
    bool operator==(const BudgetDecision&) const = default;
};
// Records, synced to disk, the budget decision for the marker text written at `written_ns`.
// Throws OsError when it was not written.
void _mark_budget_checked(const std::string& marker_path, long long written_ns, const BudgetDecision& decision);
// The record of _mark_budget_checked for the marker as it stands now, as _prompt_left reads its own.
std::optional<BudgetDecision> _budget_checked(const std::string& marker_path);

// The modification time of a regular file at `path` in epoch seconds; none for anything else.
std::optional<double> file_mtime(const std::string& path);

// The marker's text with surrounding white space removed (possibly empty), or none when it is
// absent or handed off. Invalid UTF-8 reads as U+FFFD: a stray byte must not stop the hand-off.
// Throws OsError when a present marker cannot be read.
std::optional<std::string> _read_fresh_marker(const std::string& path);

// A fresh marker as one reading found it: its text (as _read_fresh_marker gives it) and the
// modification time of that text in nanoseconds since the epoch.
struct FreshMarker {
    std::string text{};
    long long written_ns = 0;
    bool operator==(const FreshMarker&) const = default;
};
// _read_fresh_marker with the time of the text read. A marker rewritten during the reading is read
// again; one that keeps changing gives its last text with the time before it, so marking that
// covers nothing newer than what was read.
std::optional<FreshMarker> _read_fresh_marker_version(const std::string& path);

// Creates or truncates the state file, so that its time is now. Throws OsError, also when what is
// at the path is not a regular file (a state file counts only as one).
void _touch_state(const std::string& path);

// Creates or truncates the ".handed-off" file. With `written_ns` (the time of the marker text that
// was delivered, from _read_fresh_marker_version) the file takes that time, so it covers exactly
// that text and a marker written again since stays fresh; without, its time is now. Throws OsError
// when the mark was not written (as _touch_state): the marker then reads on as not handed off.
void _mark_handed_off(const std::string& marker_path, std::optional<long long> written_ns = std::nullopt);
bool _marker_present_and_handed(const std::string& marker_path);

// Deletes the role's handed-off ".done" and ".blocked" markers with their state files; a
// fresh marker and its siblings stay. A missing file is skipped; other errors throw OsError.
void _retire_handed_markers(std::string_view root, std::string_view role, const state::Instance& instance);

bool _already_nagged(const std::string& done_path);
// Creates the marker's directory when missing, then the ".nagged" file.
void _mark_nagged(const std::string& done_path);
void _clear_nag(const std::string& done_path);

bool _already_notified(const std::string& marker_path);
void _mark_notified(const std::string& marker_path);

// One notification per write of a marker: "zembrel: <role> <kind>" / "'<role>' <kind> in
// workspace <root>.", then the ".notified" file.
void _notify_terminal_state(const Context& ctx, std::string_view role, const std::string& marker_path,
                            std::string_view kind);

// The role left a ".done" or ".blocked" with text, fresh or handed off. A fresh marker holding only
// white space counts as none; the ".blocked" is read only when the ".done" gives no text.
bool _left_any_marker(std::string_view root, std::string_view role, const state::Instance& instance);

// The role has forward work (a next role, or it is the reviewer of a conductor-driven run), no
// run is complete, and it left no marker. Callers: the watchdog for an idle pane, the hook's
// error path.
bool has_unhanded_forward_work(std::string_view root, std::string_view role, const state::Instance& instance);

// A ".done" or ".blocked" of the role without any ".handed-off" file is at least
// `stale_after_seconds` old and no run is complete. Caller: the watchdog, which then retries.
bool has_undelivered_handoff(std::string_view root, std::string_view role, const state::Instance& instance,
                             double stale_after_seconds, clock::Clock& clock = clock::real());

}  // namespace zembrel::handoff
