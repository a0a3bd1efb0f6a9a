// `zembrel defer` and `zembrel defer-resolve`: the agents' front end to the run's deferral ledger,
// run from inside a workspace pane. Outside a workspace (neither ZEMBREL_ORIGIN_ROOT nor
// ZEMBREL_ROOT set) both do nothing. `defer` first puts the item through its gate: an item nobody
// outside the run could act on (an empty, vague or thin summary, a pointer to no existing
// document) and the one meaningless option pair are refused with status 1, nothing written.
#pragma once

#include <array>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/support/argparse.hpp"

namespace zembrel::operator_ {

inline constexpr std::size_t MIN_SUMMARY_CHARS = 25;
inline constexpr std::size_t MIN_SUMMARY_WORDS = 5;
// Summaries that say nothing specific, lower case.
inline constexpr std::array<std::string_view, 15> VAGUE_SUMMARIES{
    "tbd",        "todo",       "n/a",         "none",              "various",     "misc",
    "see above",  "see below",  "follow up",   "follow-up",         "needs work",  "could be improved",
    "future work", "nice to have", "nice-to-have"};

// Records one item (--role, --kind, --summary, --pointer, --gap) and prints
// "Recorded (id: <id>). ..." on `out`. A refusal goes through _reject_defer on `err`. A ledger
// that cannot be written is a warning, not a failure: the agent carries on (status 0, no line).
void _run_defer_command(const argparse::Namespace& args, std::ostream& out, std::ostream& err);

// Appends the retraction of ENTRY_ID (never looked up); prints nothing. A failed write is a
// warning.
void _run_defer_resolve_command(const argparse::Namespace& args);

// Returns when the summary is one sentence someone else could act on; otherwise refuses.
void _check_defer_summary(std::string_view summary, std::ostream& err);

// Returns when the pointer's path (the text before the first "#", trimmed) names an existing
// entry: an absolute path as it is, a relative one under the first of `roots` where it exists.
// Only tested for existence, never opened. Otherwise refuses.
void _check_defer_pointer(std::string_view pointer, const std::vector<std::string>& roots, std::ostream& err);

// Writes "zembrel defer: refused - <message>" and a line feed to `err` and ends the command with
// ExitRequest{1}.
[[noreturn]] void _reject_defer(std::string_view message, std::ostream& err);

}  // namespace zembrel::operator_
