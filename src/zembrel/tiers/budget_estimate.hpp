// The inputs of a saver session's spend projection that come from measured usage and the model
// manifest: the budget for a spend size (from comparable earlier sessions, else the manifest's
// default), the cost of one hop at a rung (the mean of recorded turns, else the manifest's
// expected cost), and the roles still ahead of a hand-off.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zembrel/tiers/models.hpp"
#include "zembrel/tiers/usage.hpp"

namespace zembrel::tiers::budget {

// The fewest rows of the size an earlier session must have to count.
inline constexpr int MIN_SESSION_TURNS = 3;
// The factor applied to the median earlier spend.
inline constexpr double HISTORY_HEADROOM = 1.5;

// What the budget needs of the project's usage history, gathered in one pass over its rows: each
// session's costs per spend size (the estimate) and the recorded costs per (model, effort) (hop
// costs). The history is read on every hand-off and grows without bound, so it is scanned for
// these few fields instead of being parsed into documents, and no question rereads it.
//
// A row whose "cost" is present but not a number (or null) matches nothing, so one corrupt row
// cannot stop every hand-off.
class SpendHistory {
public:
    SpendHistory() = default;
    // The project history file, read as a stream (object lines only; empty when the file is
    // missing or unreadable).
    static SpendHistory read(std::string_view root);
    // Rows already parsed.
    static SpendHistory of(const tiers::usage::Rows& rows);

    // The spends of the sessions with at least MIN_SESSION_TURNS rows of `size`, in the order the
    // sessions first appear, leaving out the rows of `exclude_instance`.
    std::vector<double> session_spends(const std::string& size, const std::optional<std::string>& exclude_instance) const;
    // The mean recorded non-zero cost at the rung when there are at least `min_samples` (and at
    // least one), else none.
    std::optional<double> mean_cost(const tiers::models::Rung& rung, std::int64_t min_samples) const;

    // One row's fields; used by the readers.
    struct Row;
    void add(const Row& row);

private:
    // The groups the last row went to; the rows of a session come one after another, so the next
    // row mostly goes to the same ones without a lookup. Lives only while one reader adds rows.
    struct Recent;
    void add(const Row& row, Recent& recent);

    // A session's spend summed as it is read, so a history of any length keeps two sums per
    // session and no row: all of its costs, and those of rows whose instance is not text (only
    // a text instance can equal the excluded one, so these are what is left when it is).
    struct Session {
        std::string instance;  // the text form the rows are grouped by
        tiers::usage::CostSum all{};
        std::size_t all_count = 0;
        tiers::usage::CostSum untexted{};
        std::size_t untexted_count = 0;
    };
    struct SizeSessions {
        std::deque<Session> sessions;  // grown without moving what it holds
        std::unordered_map<std::string, std::size_t> index;
    };
    struct Costs {
        double sum = 0.0;
        std::int64_t count = 0;
    };
    std::unordered_map<std::string, SizeSessions> by_size_;
    std::map<std::pair<std::string, std::optional<std::string>>, Costs> by_rung_;
};

// The budget of a spend size: "history" (binding) or "default" (advisory), and how many earlier
// sessions qualified.
struct Estimate {
    double amount = 0.0;
    std::string source;
    int samples = 0;
    bool operator==(const Estimate&) const = default;
};

struct EstimateOptions {
    std::optional<std::string> exclude_instance{};  // the session whose own rows must not count
    const SpendHistory* history = nullptr;          // read from the project when null
};

// The budget for `size`: 1.5 times the median spend of the earlier sessions with at least three
// rows of that size (when there are at least `min_history` of them, and at least one), rounded to
// 4 places; else the manifest's default for the size (0.0 without one).
Estimate estimate(std::string_view root, const std::string& size, const EstimateOptions& options = {});

// The cost of one hop at `rung`: the mean of the history's non-zero costs at that rung when there
// are at least the manifest's `min_samples`; else the manifest's expected cost.
double hop_cost(const tiers::models::Rung& rung, const SpendHistory& history, const tiers::models::Manifest* manifest = nullptr);
double hop_cost(const tiers::models::Rung& rung, const tiers::usage::Rows& history, const tiers::models::Manifest* manifest = nullptr);

// The destination role and the pipeline roles that follow it; a role outside the pipeline alone.
std::vector<std::string> chain(std::string_view destination_role);

}  // namespace zembrel::tiers::budget
