// The status board of one workspace session: what waits on the user (a role paused on purpose
// too), what is stalled, which runs are in flight, the plan line of the run dispatched last, and
// the tier and spend summaries.
// Records only; `collect` fills them, `render` writes the text board and `to_json` the document
// `zembrel status --json` prints.
#pragma once

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zembrel::status {

// One entry of what waits on the user or of what is stalled.
struct Item {
    std::string role{};
    std::string detail{};
    std::string evidence{};  // the marker or ledger path, or "journal"
    std::optional<double> age_seconds{};

    bool operator==(const Item&) const = default;
};

// One run in flight.
struct Run {
    std::string run_id{};
    std::optional<std::string> item{};
    std::optional<std::string> holder{};  // set on every run the collection lists
    std::optional<std::string> dispatched_by{};
    std::optional<double> age_seconds{};  // since the dispatcher's last hand-off
    std::optional<std::string> expect{};
    int hops = 0;
    std::vector<std::string> artifacts{};
    int bounces = 0;

    bool operator==(const Run&) const = default;
};

struct Status {
    // Paused roles, blocked roles, denials and unanswered questions: nothing there moves until the
    // user acts.
    std::vector<Item> waiting_on_you{};
    std::vector<Item> stalled{};
    std::deque<Run> working{};
    bool run_complete = false;
    std::optional<std::string> plan_line{};
    int untiered = 0;                     // saver mode: hops dispatched without a tier directive
    std::optional<std::string> raises{};  // saver mode: the tier raises line
    std::optional<std::string> spend{};   // the spend line, in every mode

    // Something waits on the user or is stalled; runs, plan and summaries never count.
    bool needs_attention() const { return !waiting_on_you.empty() || !stalled.empty(); }

    bool operator==(const Status&) const = default;
};

// The one-line JSON document (keys "needsAttention", "runComplete", "waitingOnYou", "stalled",
// "working", "planLine", which scripts read; ", " and ": " separators, ASCII with \u escapes) and
// its line feed. Ages, expectations and the summaries are not part of it.
std::string to_json(const Status& status);
// The same written to `out` as it is made.
void write_json(std::ostream& out, const Status& status);

}  // namespace zembrel::status
