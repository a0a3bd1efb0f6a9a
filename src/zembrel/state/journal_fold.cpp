#include "zembrel/state/journal_fold.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::state::journal {

namespace {

constexpr std::string_view kHandoff = "handoff";

// The parts the hand-off engine may append after the artifact of a detail. Cutting at all of
// them (not only the expected time) keeps the artifact of a detail with a tier or budget note
// equal to the bare artifact of the marker it came from.
constexpr std::array<std::string_view, 5> kDetailParts{" expect=", " tier=", " budget=", " size=",
                                                       " budget-reroute="};

}  // namespace

void RunFold::add(const Entry& handoff) { fold_handoff(state_, state_.dispatched_at, handoff); }

ItemState run_state(const std::vector<Entry>& entries, std::string_view run_id) {
    RunFold fold;
    for (const Entry& entry : entries) {
        if (entry.event == kHandoff && entry.run_id == run_id) fold.add(entry);
    }
    return fold.state();
}

std::optional<std::string> _expect_from_detail(const std::optional<std::string>& detail) {
    if (!detail || detail->empty()) return std::nullopt;
    constexpr std::string_view prefix = "expect=";
    // The words of pyfmt::split, walked in place: every hand-off line of a long journal comes
    // through here.
    const std::string_view text = *detail;
    std::string_view value;
    std::size_t start = 0, pos = 0;
    bool in_word = false;
    const auto end_word = [&](std::size_t end) {
        const std::string_view word = text.substr(start, end - start);
        if (word.starts_with(prefix)) value = word.substr(prefix.size());
    };
    while (pos < text.size()) {
        const std::size_t here = pos;
        // No printable ASCII character is white space; only the rest needs the full rule.
        const auto byte = static_cast<unsigned char>(text[pos]);
        const bool space = byte > 0x20 && byte < 0x80 ? (++pos, false) : pyfmt::is_space(pyfmt::next_code_point(text, pos));
        if (space && in_word) end_word(here);
        if (!space && !in_word) start = here;
        in_word = !space;
    }
    if (in_word) end_word(text.size());
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> artifact_from_detail(const std::optional<std::string>& detail) {
    if (!detail || detail->empty()) return std::nullopt;
    const std::size_t colon = detail->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string_view artifact = std::string_view(*detail).substr(colon + 1);
    std::size_t cut = artifact.size();
    for (std::string_view part : kDetailParts) cut = std::min(cut, artifact.find(part));
    std::string trimmed = pyfmt::strip(artifact.substr(0, cut));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::vector<std::string> in_flight_items(const std::vector<Entry>& entries) {
    std::vector<std::string> items;
    std::unordered_set<std::string_view> seen;
    for (const Entry& entry : entries) {
        if (entry.event != kHandoff || !entry.item || entry.item->empty()) continue;
        if (seen.insert(*entry.item).second) items.push_back(*entry.item);
    }
    return items;
}

}  // namespace zembrel::state::journal
