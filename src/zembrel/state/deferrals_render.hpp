// The texts people and agents read about deferral entries: the counts of the run-complete
// notification, the run-complete summary typed into the chief's pane, and the report of
// `zembrel deferrals`. Pure functions; the input order is kept in every list.
//
// An entry is resolved when its flag is set, open otherwise; it is audit-only when its kind is in
// AUDIT_KINDS, actionable otherwise (a kind outside KINDS counts as actionable).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/state/deferrals.hpp"

namespace zembrel::state::deferrals {

std::vector<Entry> exclude_resolved(const std::vector<Entry>& entries);
// (actionable, audit-only); resolved entries are not looked at.
std::pair<std::vector<Entry>, std::vector<Entry>> split_by_actionability(const std::vector<Entry>& entries);
// The entries whose gap is exactly "authority", resolved ones included.
std::vector<Entry> authority_entries(const std::vector<Entry>& entries);

// For each kind of KINDS the number of entries of that kind (resolved included).
std::map<std::string, int> _counts(const std::vector<Entry>& entries);
// "1 deferred, 0 downscoped, 2 autonomous, 0 unresolved".
std::string render_kind_counts(const std::vector<Entry>& entries);
// "2 open, 1 decision(s) recorded" and ", N resolved during the run" when N > 0.
std::string render_counts(const std::vector<Entry>& entries);
// One "- [role] kind [gap: g] [resolved]: summary (pointer)" line per entry, joined by "\n".
std::string _render_entries(const std::vector<Entry>& entries);
// "Run complete with N recorded item(s): <counts>." then the "Still open:" and
// "Decisions made (audit only):" blocks of the open entries.
std::string render_pane_summary(const std::vector<Entry>& entries);
// "No deferrals found (<source>)." or "N item(s) found (<source>): <kind counts>.\n\n<entries>".
std::string render_audit(const std::vector<Entry>& entries, const std::string& source);

}  // namespace zembrel::state::deferrals
