#include "input_box.hpp"

#include <algorithm>

#include "text.hpp"

namespace fake_agent {

namespace {

// The fewest text rows the box shows, however short the terminal.
constexpr long kFewestRows = 3;

// The columns the top rule gives the session's name beside the name itself: a blank each side,
// then one "─".
constexpr std::size_t kNameFrame = 3;

// The columns Claude Code's status line leaves free at its right end, what it puts between its
// parts, and its interrupt hint.
constexpr std::size_t kStatusMargin = 2;
constexpr std::string_view kSeparator = " \u00b7 ";
constexpr std::string_view kInterruptHint = "esc to interrupt";

// Breaks `word`, wider than a row, into rows from the end of the current one.
void break_word(std::vector<std::string>& rows, std::string_view word, std::size_t width) {
    std::size_t used = columns(rows.back());
    const std::vector<std::string> points = code_points(word);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (used + 1 > width) {
            rows.emplace_back();
            used = 0;
        }
        rows.back() += points[i];
        if (++used == width && i + 1 < points.size()) {
            rows.emplace_back();
            used = 0;
        }
    }
}

// The box's top rule, `cols` wide, with "↑ `hidden` more" (none when 0) and the session's `name`
// as claude_input_box describes them.
std::string claude_top_rule(std::size_t cols, std::size_t hidden, std::string_view name) {
    std::string head = hidden > 0 ? rule(3) + " \u2191 " + std::to_string(hidden) + " more " : std::string();
    // A rule no wider than the head gives it up for the name (Claude Code 2.1.348 at 14 columns:
    // " 3a475944-r… ─").
    if (!name.empty() && columns(head) >= cols) head.clear();
    const std::size_t used = columns(head);
    if (name.empty() || used + kNameFrame >= cols) return head + rule(cols > used ? cols - used : 0);
    const std::size_t room = cols - used - kNameFrame;
    std::string label(name);
    if (columns(name) > room) {
        const std::vector<std::string> points = code_points(name);
        label.clear();
        for (std::size_t i = 0; i + 1 < room; ++i) label += points[i];
        label += "\u2026";
    }
    return head + rule(room - columns(label)) + " " + label + " " + rule(1);
}

}  // namespace

std::string rule(std::size_t columns) {
    std::string line;
    for (std::size_t i = 0; i < columns; ++i) line += "\u2500";
    return line;
}

std::vector<std::string> wrap_input_line(std::string_view line, std::size_t width) {
    width = std::max<std::size_t>(1, width);
    std::vector<std::string> rows(1);
    const std::vector<std::string> words = split(line, ' ');
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::size_t length = columns(word);
        // Every blank of the line is kept: the one before a word goes at the end of the row, or
        // begins the next when the row is full.
        if (i > 0) {
            if (columns(rows.back()) >= width) rows.emplace_back();
            rows.back() += ' ';
        }
        const std::size_t used = columns(rows.back());
        if (length > width) {
            const std::size_t left = width - used;
            const std::size_t breaks_from_here = 1 + (length - left - 1) / width;
            const std::size_t breaks_from_next = (length - 1) / width;
            if (breaks_from_next < breaks_from_here) rows.emplace_back();
            break_word(rows, word, width);
            continue;
        }
        if (used + length > width && used > 0 && length > 0) rows.emplace_back();
        rows.back() += word;
    }
    for (std::size_t i = 1; i < rows.size(); ++i) rows[i].erase(0, rows[i].find_first_not_of(' '));
    return rows;
}

std::vector<std::string> claude_input_box(std::string_view glyph, std::string_view shown, std::size_t cols,
                                          std::size_t rows, std::string_view name) {
    std::string text;
    for (char c : shown) text += c == '\t' ? std::string(4, ' ') : std::string(1, c);
    std::vector<std::string> text_rows;
    for (const std::string& line : split(text, '\n')) {
        for (const std::string& row : wrap_input_line(line, cols > 4 ? cols - 4 : 1)) {
            text_rows.push_back((text_rows.empty() ? std::string(glyph) + " " : std::string("  ")) + row);
        }
    }
    const auto most = static_cast<std::size_t>(std::max(kFewestRows, static_cast<long>(rows / 2) - 5));
    const std::size_t hidden = text_rows.size() > most ? text_rows.size() - most : 0;
    text_rows.erase(text_rows.begin(), text_rows.begin() + static_cast<std::ptrdiff_t>(hidden));
    std::vector<std::string> box{claude_top_rule(cols, hidden, name)};
    box.insert(box.end(), text_rows.begin(), text_rows.end());
    box.push_back(rule(cols));
    return box;
}

std::string claude_status_line(std::string_view mode, std::size_t cols, bool busy) {
    const std::string head(mode);
    const std::string cycle = head + " (shift+tab to cycle)";
    const std::size_t room = cols > kStatusMargin ? cols - kStatusMargin : 0;
    if (!busy) return columns(cycle) <= room ? cycle : head;
    if (const std::string all = cycle + std::string(kSeparator) + std::string(kInterruptHint); columns(all) < room) return all;
    const std::string before = head + std::string(kSeparator);
    if (columns(before) + columns(kInterruptHint) <= room) return before + std::string(kInterruptHint);
    if (columns(before) < room) {
        const std::vector<std::string> points = code_points(kInterruptHint);
        std::string line = before;
        for (std::size_t i = 0; i + 1 < room - columns(before); ++i) line += points[i];
        return line + "\u2026";
    }
    const std::string dot = head + " \u00b7";
    return columns(dot) <= room ? dot : head;
}

std::size_t rows_taken(const std::vector<std::string>& lines, std::size_t cols) {
    cols = std::max<std::size_t>(1, cols);
    std::size_t rows = 0;
    for (const std::string& line : lines) rows += std::max<std::size_t>(1, (columns(line) + cols - 1) / cols);
    return rows;
}

}  // namespace fake_agent
