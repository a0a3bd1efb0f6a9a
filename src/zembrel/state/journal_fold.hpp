// The state of one run folded from the journal's "handoff" lines: who holds the work now, which
// dispatcher ("chief", "conductor") last sent it out and when, how long it was expected to take,
// and how often it bounced back from a ".blocked" marker. Pure computation over read_journal's
// records; callers read the journal afresh for each fold.
//
// A hand-off detail is "blocked:<artifact>" or "done:<artifact>" followed by optional
// " expect=<time>", " tier=<note>", " budget=<note>", " size=<note>" and " budget-reroute=<role>".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/state/journal.hpp"

namespace zembrel::state::journal {

struct ItemState {
    // The newest non-empty item among the run's hand-off lines.
    std::optional<std::string> item{};
    // The role the work was last handed to.
    std::optional<std::string> holder{};
    // The dispatcher of the run's last hand-off made by a dispatcher role, its time and the
    // expected time its detail gave (raw text such as "2h").
    std::optional<std::string> dispatched_by{};
    std::optional<double> dispatched_at{};
    std::optional<std::string> expect{};
    // How many of the run's hand-offs came from a ".blocked" marker.
    int bounces = 0;

    bool operator==(const ItemState&) const = default;
};

// The same fold fed one "handoff" line of a run at a time, in journal order, so a reader can walk
// a journal of any length once without keeping its lines.
class RunFold {
public:
    void add(const Entry& handoff);
    const ItemState& state() const { return state_; }

private:
    ItemState state_{};
};

// read_journal's records handed to `on_entry` one at a time, in file order, without holding the
// journal in memory (the record is reused: copy what is kept). Nothing for no journal; throws
// OsError as read_journal does.
void for_each_entry(std::string_view root, const state::Instance& instance,
                    const std::function<void(const Entry&)>& on_entry);

// The state of the run `run_id`: a record for every run, all none and 0 bounces for a run with
// no hand-off line. Order is the order of `entries`; times play no part in it.
ItemState run_state(const std::vector<Entry>& entries, std::string_view run_id);

// The artifact of a hand-off detail: the text after the first colon, cut at the first optional
// part (" expect=", " tier=", " budget=", " size=", " budget-reroute="), trimmed; none when
// there is no colon or nothing is left.
std::optional<std::string> artifact_from_detail(const std::optional<std::string>& detail);

// Every item named by a "handoff" line, once each, in the order of first appearance.
std::vector<std::string> in_flight_items(const std::vector<Entry>& entries);

// The value of the detail's last "expect=" word; none when there is none or it is empty.
std::optional<std::string> _expect_from_detail(const std::optional<std::string>& detail);

// RunFold's step for a caller that keeps its own record of a run: `state` has the members of
// ItemState but `dispatched_at`, which is given apart.
template <class State>
void fold_handoff(State& state, std::optional<double>& dispatched_at, const Entry& handoff) {
    state.holder = handoff.role;
    if (handoff.item && !handoff.item->empty()) state.item = handoff.item;
    // The last dispatcher's hand-off gives who sent the run out, when, and the time it expected.
    if (handoff.dispatched_by && is_dispatcher_role(*handoff.dispatched_by)) {
        state.dispatched_by = handoff.dispatched_by;
        dispatched_at = handoff.ts;
        state.expect = _expect_from_detail(handoff.detail);
    }
    if (handoff.detail && handoff.detail->starts_with("blocked:")) ++state.bounces;
}

}  // namespace zembrel::state::journal
