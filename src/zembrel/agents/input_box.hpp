// Reading an agent's input box off its captured screen: is it drawn, what does it hold, and does
// it hold a given text. Every caller that types into a pane asks here (the ready wait, the check
// for a leftover before a paste, the wait for a paste to show, the submit confirmation, the input
// reset), so they all see the box the same way. Pure functions of the screen text.
//
// Claude Code frames its input between two rule lines of "─". A text longer than the box shows
// scrolls: the box keeps only its last lines, the top rule reads "─── ↑ N more ───", and the line
// with the prompt glyph is off the screen. Its first line starts with the glyph; the program wraps
// the text itself and indents what it wraps. In a workspace pane the top rule also carries the
// session's name at its right end ("──── 3a475944-reviewer ─", "─── ↑ 6 more ──── name ─"); a
// narrow pane crowds the name against the count and cuts it ("─── ↑ 20 more  3a475944-rev… ─"),
// or begins the rule with it (" 3a475944-reviewer ─"). A box that reaches the pane's last row has
// no bottom rule on the screen at all. An agent without such a frame is read from its last line
// that starts with the glyph.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::agents {

struct InputBox {
    enum class State { not_drawn, empty, holds_text };
    State state = State::not_drawn;
    // The head of the text lies above the box's top: only the box's last lines show.
    bool scrolled = false;
    // How many lines of it lie above the box, as its top rule counts them (0 where none is given):
    // a scrolled box whose text grows can show the same last lines with a larger count.
    std::size_t hidden = 0;
    // The box shows a window into a longer text that need not reach its end (Codex scrolls its
    // box around its cursor and marks it in the last column); a box that is not a window and holds
    // text shows its end.
    bool window = false;
    // The box's visible text lines, the glyph taken off the first, trailing blanks removed.
    std::vector<std::string> lines{};

    bool drawn() const { return state != State::not_drawn; }
    // What stands typed: the visible lines stripped and joined by one blank ("" when empty), as
    // a wrapped line read back.
    std::string typed() const;
    bool operator==(const InputBox&) const = default;
};

// The box under the lowest top rule on the screen whose rows make an input box: a rule of "─",
// perhaps with "↑ N more" and a name label in it (or the label alone, then "─"), the rows below
// it down to the next plain rule, or to the screen's last row that is not blank when none
// follows. Drawn when its top rule shows it scrolled, or when its first row starts, after
// blanks, with `glyph`. Otherwise read_glyph_input's reading.
InputBox read_framed_input(std::string_view screen, std::string_view glyph);

// Where read_framed_input finds its framed box, as indices into the screen's lines (split at
// "\n"): its top rule's, and its bottom rule's (where no bottom rule is on the screen, the row
// after the box's last), so the rows after `bottom` are those under the box. None where it finds
// no frame (read_glyph_input's reading has none).
struct InputFrame {
    std::size_t top = 0;
    std::size_t bottom = 0;
};
std::optional<InputFrame> find_input_frame(std::string_view screen, std::string_view glyph);

// The box with the scroll marks some agents draw in its last column taken off its lines: "↑" where
// text lies above the box (which then counts as scrolled), "↓" where text lies below; a box with
// either is a window. Codex scrolls inside its box this way, its glyph kept on the top row.
InputBox without_scroll_marks(InputBox box);

// The input from the last line that starts, after blanks, with `glyph`: the rest of that line and
// the lines below it up to a blank line or a rule line. Not drawn when no line starts with it (or
// the glyph is empty).
InputBox read_glyph_input(std::string_view screen, std::string_view glyph);

// What the agents show in their input in place of a long or multi-line paste: Claude Code's
// "[Pasted text #2 +3 lines]", Codex's "[Pasted Content 1200 chars]".
inline constexpr std::string_view PASTE_PLACEHOLDERS[] = {"[Pasted text", "[Pasted Content"};
// How many of a text's last code points, white space aside, must close the box for it to end
// with the text (the whole text when shorter; all that a scrolled box shows when it shows fewer).
inline constexpr std::size_t SHOWN_TEXT_LENGTH = 40;

// How many paste placeholders the box shows.
std::size_t paste_placeholders(const InputBox& box);

// Whether the box shows `text` whole and nothing else: the box is not scrolled and holds no paste
// placeholder, and its text equals `text` with white space collapsed, its rows joined at a blank of
// the text or inside a word the agent broke at a row's end (the agent wraps and indents at its own
// width). Only this proves that a text standing in the input is this one:
// prompts to one role share long heads and tails. False for a text of white space alone.
bool shows_whole(const InputBox& box, std::string_view text);

// Whether the box ends with the end of `text`, white space left out on both sides: its last
// SHOWN_TEXT_LENGTH code points (the whole text when shorter), which a scrolled box still shows;
// a scrolled box that shows fewer than those (a pane of few rows and columns) when all it shows is
// the text's end.
// In a window (without_scroll_marks), what shows may also be any piece of the text at least that
// long, the end hidden below. True for a text of white space alone; false for a box not drawn or
// empty.
bool ends_with_text(const InputBox& box, std::string_view text);

}  // namespace zembrel::agents
