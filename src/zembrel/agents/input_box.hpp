// Reading an agent's input box off its captured screen: is it drawn, what does it hold, and does
// it hold a given text. Every caller that types into a pane asks here (the ready wait, the check
// for a leftover before a paste, the wait for a paste to show, the submit confirmation, the input
// reset), so they all see the box the same way. Pure functions of the screen text.
//
// Claude Code frames its input between two rule lines of "─". A text longer than the box shows
// scrolls: the box keeps only its last lines, the top rule reads "─── ↑ N more ───", and the line
// with the prompt glyph is off the screen. Its first line starts with the glyph; the program wraps
// the text itself and indents what it wraps. An agent without such a frame is read from its last
// line that starts with the glyph.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::agents {

struct InputBox {
    enum class State { not_drawn, empty, holds_text };
    State state = State::not_drawn;
    // The head of the text lies above the box's top: only the box's last lines show.
    bool scrolled = false;
    // The box's visible text lines, the glyph taken off the first, trailing blanks removed.
    std::vector<std::string> lines{};

    bool drawn() const { return state != State::not_drawn; }
    // What stands typed: the visible lines stripped and joined by one blank ("" when empty), as
    // a wrapped line read back.
    std::string typed() const;
    bool operator==(const InputBox&) const = default;
};

// The box framed by two rule lines ("─"), the lowest such pair on the screen: drawn when its top
// rule shows it scrolled, or when its first line starts, after blanks, with `glyph`. Otherwise
// read_glyph_input's reading.
InputBox read_framed_input(std::string_view screen, std::string_view glyph);

// The box with the scroll marks some agents draw in its last column taken off its lines: "↑" where
// text lies above the box (which then counts as scrolled), "↓" where text lies below. Codex scrolls
// inside its box this way, its glyph kept on the top row.
InputBox without_scroll_marks(InputBox box);

// The input from the last line that starts, after blanks, with `glyph`: the rest of that line and
// the lines below it up to a blank line or a rule line. Not drawn when no line starts with it (or
// the glyph is empty).
InputBox read_glyph_input(std::string_view screen, std::string_view glyph);

// What the agents show in their input in place of a long or multi-line paste: Claude Code's
// "[Pasted text #2 +3 lines]", Codex's "[Pasted Content 1200 chars]".
inline constexpr std::string_view PASTE_PLACEHOLDERS[] = {"[Pasted text", "[Pasted Content"};
// How many code points of a text must show, white space aside, for it to count as shown.
inline constexpr std::size_t SHOWN_TEXT_LENGTH = 40;

// How many paste placeholders the box shows.
std::size_t paste_placeholders(const InputBox& box);

// Whether the box holds `text`, white space left out on both sides (the agent wraps and indents at
// its own width): the text's first SHOWN_TEXT_LENGTH code points show in it (the whole text when
// shorter), or what it shows is a contiguous piece of the text at least that long (the tail of a
// scrolled box, wherever in the text it lies). True for a text of white space alone; false for a
// box not drawn or empty.
bool holds_text(const InputBox& box, std::string_view text);

}  // namespace zembrel::agents
