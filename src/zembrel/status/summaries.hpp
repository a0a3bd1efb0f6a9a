// The tier and spend summaries of a session: in saver mode the hops that went out without a tier
// directive and the line on tier raises per dispatching role; in every mode the spend line. Read
// from the journal the collection already holds and from the session's usage ledger. Never write.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/tiers/budget_check.hpp"

namespace zembrel::status {

// The "tier" lines whose detail holds ":absent ", except those followed directly by a "handoff"
// line whose detail begins with "blocked:" (a bounce back up carries no tier directive).
int untiered_hops(const std::vector<state::journal::Entry>& entries);

// "Raises: <role> <n> (<why> <count>, ...)[, <u> of <n> unverifiable[ - mostly unverifiable]]
// [, <r> refused]; ..." over the "tier" lines whose detail ends in " why=<word>", roles in
// character order ("dispatch" counted as "chief"); none when there is no raise.
std::optional<std::string> raise_summary(const std::vector<state::journal::Entry>& entries);

// Both summaries fed one journal record at a time, in journal order, so the journal is walked
// once and not kept. The raises are tallied only when `with_raises` (saver mode).
class TierSummary {
public:
    explicit TierSummary(bool with_raises = true) : with_raises_(with_raises) {}
    void add(const state::journal::Entry& entry);
    int untiered() const { return untiered_ + (pending_ ? 1 : 0); }
    std::optional<std::string> raises() const;

    struct Tally {
        int total = 0;
        int refused = 0;
        std::vector<std::pair<std::string, int>> why;  // in order of first appearance
    };

private:
    bool with_raises_;
    int untiered_ = 0;
    bool pending_ = false;  // the last record was an untiered "tier" line not yet known to be a hop
    std::map<std::string, Tally> tallies_;  // ordered by role name, as the line lists them
};

// "Spend $<total> · <tokens>M tokens · <role> $<spend>, ..." and, with a spend size set,
// " · <size> budget $<amount> (binding|advisory)"; none without ledger rows or when anything
// fails (a cost that is no number, an unreadable manifest or history).
std::optional<std::string> _spend_line(std::string_view root, const state::Instance& instance);
// The same from usage files the caller shares (read at their first use).
std::optional<std::string> _spend_line(std::string_view root, const state::Instance& instance,
                                       tiers::budget::UsageReadings& readings);

}  // namespace zembrel::status
