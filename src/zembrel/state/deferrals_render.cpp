/*
 * Filters copies of an entry list and turns them into plain text. The pane summary drops resolved
 * entries, splits the rest by kind and prints each non-empty half, while the audit report prints
 * the whole list with resolved items marked. Both print entries through the same line formatter,
 * which inserts the fields verbatim, so one line per entry holds only while those fields contain
 * no line feed. No state is kept between calls and the input lists are not changed.
 */
#include "zembrel/state/deferrals_render.hpp"
#include "zembrel/support/strings.hpp"

#include <algorithm>

namespace zembrel::state::deferrals {

namespace {

bool audit_only(const Entry& entry) {
    return std::find(AUDIT_KINDS.begin(), AUDIT_KINDS.end(), entry.kind) != AUDIT_KINDS.end();
}

}  // namespace

std::vector<Entry> exclude_resolved(const std::vector<Entry>& entries) {
    std::vector<Entry> open;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(open), [](const Entry& e) { return !e.resolved; });
    return open;
}

std::pair<std::vector<Entry>, std::vector<Entry>> split_by_actionability(const std::vector<Entry>& entries) {
    std::pair<std::vector<Entry>, std::vector<Entry>> split;
    // The conditional yields a reference to one of the two vectors, so the entry is appended to
    // the result itself and not to a temporary.
    for (const Entry& entry : entries) (audit_only(entry) ? split.second : split.first).push_back(entry);
    return split;
}

std::vector<Entry> authority_entries(const std::vector<Entry>& entries) {
    std::vector<Entry> found;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(found),
                 [](const Entry& e) { return e.gap && *e.gap == "authority"; });
    return found;
}

std::map<std::string, int> _counts(const std::vector<Entry>& entries) {
    std::map<std::string, int> counts;
    for (const std::string_view kind : KINDS) {
        // Every kind of KINDS gets a key even at zero, which is why render_kind_counts can use
        // at() without throwing. Entries of other kinds are not counted, so the sum can be below
        // entries.size().
        counts[std::string(kind)] = static_cast<int>(
            std::count_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.kind == kind; }));
    }
    return counts;
}

std::string render_kind_counts(const std::vector<Entry>& entries) {
    const std::map<std::string, int> counts = _counts(entries);
    std::vector<std::string> pieces;
    // Walking KINDS keeps the display order; walking the map would sort by name and put
    // "autonomous" first.
    for (const std::string_view kind : KINDS) {
        pieces.push_back(std::to_string(counts.at(std::string(kind))) + " " + std::string(kind));
    }
    return strings::join(pieces, ", ");
}

std::string render_counts(const std::vector<Entry>& entries) {
    const std::vector<Entry> open = exclude_resolved(entries);
    // `open` is a subset of `entries`, so this unsigned subtraction cannot wrap. Five entries with
    // one resolved and one open "autonomous" give "3 open, 1 decision(s) recorded, 1 resolved
    // during the run".
    const std::size_t resolved = entries.size() - open.size();
    const auto [actionable, audit] = split_by_actionability(open);
    std::string text = std::to_string(actionable.size()) + " open, " + std::to_string(audit.size()) +
                       " decision(s) recorded";
    if (resolved > 0) text += ", " + std::to_string(resolved) + " resolved during the run";
    return text;
}

std::string _render_entries(const std::vector<Entry>& entries) {
    std::vector<std::string> lines;
    for (const Entry& entry : entries) {
        std::string line = "- [" + entry.role + "] " + entry.kind;
        // An empty gap prints like an absent one.
        if (entry.gap && !entry.gap->empty()) line += " [gap: " + *entry.gap + "]";
        if (entry.resolved) line += " [resolved]";
        line += ": " + entry.summary + " (" + entry.pointer + ")";
        lines.push_back(std::move(line));
    }
    return strings::join(lines, "\n");
}

std::string render_pane_summary(const std::vector<Entry>& entries) {
    const auto [actionable, audit] = split_by_actionability(exclude_resolved(entries));
    // The total and render_counts take the full list, so resolved items are counted here although
    // the blocks below leave them out.
    std::vector<std::string> paragraphs{"Run complete with " + std::to_string(entries.size()) +
                                        " recorded item(s): " + render_counts(entries) + "."};
    if (!actionable.empty()) paragraphs.push_back("Still open:\n\n" + _render_entries(actionable));
    if (!audit.empty()) paragraphs.push_back("Decisions made (audit only):\n\n" + _render_entries(audit));
    return strings::join(paragraphs, "\n\n");
}

std::string render_audit(const std::vector<Entry>& entries, const std::string& source) {
    if (entries.empty()) return "No deferrals found (" + source + ").";
    return std::to_string(entries.size()) + " item(s) found (" + source + "): " + render_kind_counts(entries) +
           ".\n\n" + _render_entries(entries);
}

}  // namespace zembrel::state::deferrals
