#include "zembrel/agents/input_box.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::agents {

namespace {

constexpr std::string_view RULE = "\u2500";

// A line of rule characters only (blanks around it aside).
bool is_rule(std::string_view line) {
    const std::string stripped = pyfmt::strip(line);
    if (stripped.size() < RULE.size()) return false;
    for (std::size_t at = 0; at < stripped.size(); at += RULE.size()) {
        if (std::string_view(stripped).substr(at, RULE.size()) != RULE) return false;
    }
    return true;
}

// A box's top rule: rule characters, perhaps with the scroll count and the session's name set in
// them, "─── ↑ 5 more ──── 3a475944-chief ─". A narrow pane leaves no "─" between the count and
// the name, which it cuts short ("─── ↑ 20 more  3a475944-rev… ─"), or no room for a head at all:
// the rule then begins with the name (" 3a475944-reviewer ─"). The bottom rule is plain (is_rule).
bool is_top_rule(std::string_view line) {
    // The name: no blank at either end, no "─" in it.
    static const std::string label = "[^\\s\u2500](?:[^\u2500]*[^\\s\u2500])?";
    static const regex::Regex re("^(?:\u2500+(?: \u2191 \\d+ more(?: \u2500+)?)?(?: {1,2}" + label + " \u2500+)?|" + label +
                                 " \u2500+)$");
    return re.search(pyfmt::strip(line)).has_value();
}

// How many lines the top rule of a scrolled box says lie above it; none for any other line.
std::optional<std::size_t> lines_above(std::string_view line) {
    static const regex::Regex re("^\u2500+ \u2191 (\\d{1,9}) more(?: |$)");
    const std::optional<regex::Match> found = re.search(pyfmt::strip(line));
    if (!found) return std::nullopt;
    return static_cast<std::size_t>(std::stoul(found->str(1)));
}

std::string without_trailing_blanks(std::string_view line) {
    std::string text(line);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
    return text;
}

// The rest of a line that starts, after blanks, with `glyph`; none when it does not.
std::optional<std::string> behind_glyph(std::string_view line, std::string_view glyph) {
    if (glyph.empty()) return std::nullopt;
    const std::string stripped = pyfmt::strip(line);
    if (!stripped.starts_with(glyph)) return std::nullopt;
    return pyfmt::strip(std::string_view(stripped).substr(glyph.size()));
}

InputBox finished(InputBox box) {
    const bool any = std::any_of(box.lines.begin(), box.lines.end(),
                                 [](const std::string& line) { return !pyfmt::strip(line).empty(); });
    box.state = any ? InputBox::State::holds_text : InputBox::State::empty;
    return box;
}

// The text without its white space, as code points.
std::u32string without_space(std::string_view text) {
    std::u32string chars = pyfmt::decode_utf8(text);
    std::erase_if(chars, [](char32_t c) { return pyfmt::is_space(c); });
    return chars;
}

}  // namespace

std::string InputBox::typed() const {
    std::string text;
    for (const std::string& line : lines) {
        const std::string stripped = pyfmt::strip(line);
        if (stripped.empty()) continue;
        if (!text.empty()) text += ' ';
        text += stripped;
    }
    return text;
}

InputBox read_glyph_input(std::string_view screen, std::string_view glyph) {
    const std::vector<std::string_view> lines = strings::split(screen, '\n');
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (behind_glyph(lines[i], glyph)) first = i;
    }
    if (!first) return {};
    InputBox box;
    box.lines.push_back(*behind_glyph(lines[*first], glyph));
    for (std::size_t i = *first + 1; i < lines.size(); ++i) {
        if (pyfmt::strip(lines[i]).empty() || is_rule(lines[i])) break;
        box.lines.push_back(without_trailing_blanks(lines[i]));
    }
    return finished(std::move(box));
}

namespace {

// The framed box on the screen's `lines` and where it stands, or none.
std::optional<std::pair<InputFrame, InputBox>> framed_input(const std::vector<std::string_view>& lines,
                                                            std::string_view glyph) {
    std::size_t end = lines.size();
    while (end > 0 && pyfmt::strip(lines[end - 1]).empty()) --end;
    // From the lowest rule up: the box's bottom rule comes first, its rows (the status line) make no
    // box, and the top rule above it does. A box that reaches the pane's last row has no bottom
    // rule on the screen, only rows down to the screen's end.
    for (std::size_t top_rule = end; top_rule-- > 0;) {
        if (!is_top_rule(lines[top_rule])) continue;
        std::size_t bottom_rule = top_rule + 1;
        while (bottom_rule < end && !is_rule(lines[bottom_rule])) ++bottom_rule;
        InputBox box;
        const std::optional<std::size_t> above = lines_above(lines[top_rule]);
        box.scrolled = above.has_value();
        box.hidden = above.value_or(0);
        for (std::size_t i = top_rule + 1; i < bottom_rule; ++i) box.lines.push_back(without_trailing_blanks(lines[i]));
        if (!box.scrolled) {
            // Unscrolled, the box's first row is the glyph's: a frame without it is something else.
            const std::optional<std::string> head =
                box.lines.empty() ? std::nullopt : behind_glyph(box.lines.front(), glyph);
            if (!head) continue;
            box.lines.front() = *head;
        }
        return std::pair{InputFrame{top_rule, bottom_rule}, finished(std::move(box))};
    }
    return std::nullopt;
}

}  // namespace

InputBox read_framed_input(std::string_view screen, std::string_view glyph) {
    std::optional<std::pair<InputFrame, InputBox>> found = framed_input(strings::split(screen, '\n'), glyph);
    return found ? std::move(found->second) : read_glyph_input(screen, glyph);
}

std::optional<InputFrame> find_input_frame(std::string_view screen, std::string_view glyph) {
    const std::optional<std::pair<InputFrame, InputBox>> found = framed_input(strings::split(screen, '\n'), glyph);
    if (!found) return std::nullopt;
    return found->first;
}

std::size_t paste_placeholders(const InputBox& box) {
    std::size_t count = 0;
    for (const std::string& line : box.lines) {
        for (const std::string_view placeholder : PASTE_PLACEHOLDERS) {
            for (std::size_t at = line.find(placeholder); at != std::string::npos;
                 at = line.find(placeholder, at + placeholder.size())) {
                ++count;
            }
        }
    }
    return count;
}

InputBox without_scroll_marks(InputBox box) {
    for (std::string& line : box.lines) {
        for (const std::string_view mark : {std::string_view("\u2191"), std::string_view("\u2193")}) {
            // A mark stands alone at the end of the row, blanks before it.
            if (!line.ends_with(mark) || line.size() == mark.size()) continue;
            const std::string before = without_trailing_blanks(std::string_view(line).substr(0, line.size() - mark.size()));
            if (before.size() == line.size() - mark.size()) continue;
            if (mark == "\u2191") box.scrolled = true;
            box.window = true;
            line = before;
        }
    }
    return box;
}

namespace {

// The box's text without its white space, as code points.
std::u32string shown_text(const InputBox& box) {
    std::string joined;
    for (const std::string& line : box.lines) joined += line;
    return without_space(joined);
}

}  // namespace

bool shows_whole(const InputBox& box, std::string_view text) {
    if (box.state != InputBox::State::holds_text || box.scrolled || box.window) return false;
    if (paste_placeholders(box) != 0) return false;
    // White space collapsed, not left out: "my notes.md" is not "mynotes.md". The rows follow one
    // another at a blank of the text, or inside a word the agent broke at the row's end.
    const std::u32string wanted = pyfmt::decode_utf8(pyfmt::collapse_whitespace(text));
    if (wanted.empty()) return false;
    std::size_t at = 0;
    for (const std::string& line : box.lines) {
        const std::u32string row = pyfmt::decode_utf8(pyfmt::collapse_whitespace(line));
        if (row.empty()) continue;
        if (at > 0 && at < wanted.size() && wanted[at] == U' ') ++at;
        if (wanted.compare(at, row.size(), row) != 0) return false;
        at += row.size();
    }
    return at == wanted.size();
}

bool ends_with_text(const InputBox& box, std::string_view text) {
    const std::u32string wanted = without_space(text);
    if (wanted.empty()) return true;
    if (box.state != InputBox::State::holds_text) return false;
    const std::u32string shown = shown_text(box);
    const std::u32string tail = wanted.substr(wanted.size() - std::min(wanted.size(), SHOWN_TEXT_LENGTH));
    if (shown.ends_with(tail)) return true;
    // A short pane gives a scrolled box fewer rows than the tail fills (three rows of 16 columns
    // at 20x14): all it shows must then be the text's end. Few characters are weak proof of whose
    // text it is; the paste's wait also wants the box changed by the paste (paste_shown).
    if (box.scrolled && !box.window && !shown.empty() && shown.size() < tail.size() && wanted.ends_with(shown)) {
        return true;
    }
    return box.window && shown.size() >= SHOWN_TEXT_LENGTH && wanted.find(shown) != std::u32string::npos;
}

}  // namespace zembrel::agents
