/*
 * Condenses "tier" journal lines and the usage ledger into short lines of text for the status
 * board. TierSummary is a small state machine fed in journal order: an untiered line stays pending
 * until the next entry decides whether it counts, and raises are tallied per role on the way. The
 * free functions over a whole journal just replay it through such an object. The spend line is
 * independent of that state and takes its figures from a UsageReadings object.
 */
#include "zembrel/status/summaries.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"
#include "zembrel/tiers/budget.hpp"
#include "zembrel/tiers/budget_estimate.hpp"
#include "zembrel/tiers/tiers.hpp"
#include "zembrel/tiers/usage.hpp"

namespace zembrel::status {

namespace {

using state::journal::Entry;

constexpr std::string_view kSeparator = " \u00b7 ";

std::string_view detail_of(const Entry& entry) {
    return entry.detail ? std::string_view(*entry.detail) : std::string_view();
}

const regex::Regex& why_token() {
    static const regex::Regex pattern(R"( why=(\w+)$)");
    return pattern;
}

bool ascii_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The word of a detail's closing " why=<word>", as why_token() finds it. Only the last " why="
// can begin that match (a word holds no space), so a tail of ASCII is judged here; the pattern
// is asked only when the tail holds a line feed (which `$` may stand before) or a byte of 0x80 or
// above (which Unicode word characters begin with).
std::optional<std::string> why_word(std::string_view detail) {
    // The marker is five bytes long, so the tail starts at `at + 5`: "chief:high why=risk" yields
    // "risk", while "chief:high why=risk now" yields none because a blank is no word byte.
    const std::size_t at = detail.rfind(" why=");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view tail = detail.substr(at + 5);
    if (std::ranges::any_of(tail, [](char c) { return c == '\n' || static_cast<unsigned char>(c) >= 0x80; })) {
        const std::optional<regex::Match> match = why_token().search(detail);
        return match ? std::optional<std::string>(match->str(1)) : std::nullopt;
    }
    if (tail.empty() || !std::ranges::all_of(tail, ascii_word_byte)) return std::nullopt;
    return std::string(tail);
}

using Tally = TierSummary::Tally;

std::string raise_part(const std::string& role, const Tally& tally) {
    // Sorts a copy, so the tally keeps its order of first appearance; the stable sort then leaves
    // words with equal counts in that order.
    std::vector<std::pair<std::string, int>> why = tally.why;
    std::ranges::stable_sort(why, [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string justifications;
    int unverifiable = 0;
    for (const auto& [word, count] : why) {
        if (!justifications.empty()) justifications += ", ";
        justifications += word + " " + std::to_string(count);
        // Adds the number of raises that gave this word, not one per word, so the result compares
        // directly with `tally.total`.
        if (std::ranges::find(tiers::UNCHECKABLE_WHY, word) != tiers::UNCHECKABLE_WHY.end()) unverifiable += count;
    }
    std::string part = role + " " + std::to_string(tally.total) + " (" + justifications + ")";
    if (unverifiable != 0) {
        part += ", " + std::to_string(unverifiable) + " of " + std::to_string(tally.total) + " unverifiable";
        // The remark needs at least 3 raises and a strict majority: 2 of 3 gets it (4 > 3), 2 of 4
        // does not (4 > 4 fails), and 2 of 2 is too few.
        if (tally.total >= 3 && 2 * unverifiable > tally.total) part += " - mostly unverifiable";
    }
    if (tally.refused != 0) part += ", " + std::to_string(tally.refused) + " refused";
    return part;
}

}  // namespace

void TierSummary::add(const Entry& entry) {
    // An untiered "tier" line directly followed by a bounce back up is no hop.
    if (pending_ && !(entry.event == "handoff" && detail_of(entry).starts_with("blocked:"))) ++untiered_;
    pending_ = false;
    if (entry.event != "tier") return;
    const std::string_view detail = detail_of(entry);
    if (detail.find(":absent ") != std::string_view::npos) pending_ = true;
    // Comes after `pending_` is set, so the untiered count works whether or not raises are
    // tallied.
    if (!with_raises_) return;
    const std::optional<std::string> word = why_word(detail);
    if (!word) return;
    std::string role(detail.substr(0, detail.find(':')));
    // Renamed before the map lookup, so both names share one tally.
    if (role == "dispatch") role = "chief";
    Tally& tally = tallies_[role];
    ++tally.total;
    // A refused raise still counts in the total and under its word.
    if (detail.find(" not-applied:") != std::string_view::npos) ++tally.refused;
    auto counted = std::ranges::find(tally.why, *word, &std::pair<std::string, int>::first);
    if (counted == tally.why.end()) {
        tally.why.emplace_back(*word, 1);
    } else {
        ++counted->second;
    }
}

std::optional<std::string> TierSummary::raises() const {
    // Also the result when the object was built without raises, since the map then stays empty.
    if (tallies_.empty()) return std::nullopt;
    std::string line = "Raises: ";
    bool first = true;
    for (const auto& [role, tally] : tallies_) {
        if (!first) line += "; ";
        first = false;
        line += raise_part(role, tally);
    }
    return line;
}

int untiered_hops(const std::vector<Entry>& entries) {
    TierSummary summary(/*with_raises=*/false);
    for (const Entry& entry : entries) summary.add(entry);
    return summary.untiered();
}

std::optional<std::string> raise_summary(const std::vector<Entry>& entries) {
    TierSummary summary;
    for (const Entry& entry : entries) summary.add(entry);
    return summary.raises();
}

std::optional<std::string> _spend_line(std::string_view root, const state::Instance& instance) {
    // These readings serve this one call; a caller that needs the usage files again uses the
    // overload that shares them.
    tiers::budget::UsageReadings readings({.root = std::string(root), .instance = instance});
    return _spend_line(root, instance, readings);
}

std::optional<std::string> _spend_line(std::string_view root, const state::Instance& instance,
                                       tiers::budget::UsageReadings& readings) {
    try {
        const tiers::usage::LedgerTotals& ledger = readings.ledger();
        if (ledger.rows() == 0) return std::nullopt;
        const double spent = ledger.spend();
        const std::int64_t tokens = ledger.tokens();
        std::vector<std::pair<std::string, double>> by_role;
        for (const auto& [role, amount] : ledger.spend_by_role()) by_role.emplace_back(role, amount);
        // Largest spender first; equal amounts keep the order in which the ledger gave the roles.
        std::ranges::stable_sort(by_role, [](const auto& a, const auto& b) { return a.second > b.second; });
        std::string roles;
        for (const auto& [role, amount] : by_role) {
            if (!roles.empty()) roles += ", ";
            roles += role + " $" + pyfmt::fixed(amount, 2);
        }
        std::string line = "Spend $" + pyfmt::fixed(spent, 2);
        line += kSeparator;
        // Tokens are shown in millions with two decimals, so 1250000 prints as "1.25M tokens".
        line += pyfmt::fixed(static_cast<double>(tokens) / 1000000.0, 2) + "M tokens";
        line += kSeparator;
        line += roles;
        const tiers::SessionRef session{.root = std::string(root), .instance = instance};
        if (const std::optional<std::string> size = tiers::budget::read_size(session)) {
            const tiers::budget::Estimate budget =
                tiers::budget::estimate(root, *size, {.exclude_instance = instance, .history = &readings.history()});
            // The budget part is appended only when a size is set. An estimate whose source is
            // "history" is called binding, any other advisory.
            line += kSeparator;
            line += *size + " budget $" + pyfmt::fixed(budget.amount, 2) + " (" +
                    (budget.source == "history" ? "binding" : "advisory") + ")";
        }
        return line;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace zembrel::status
