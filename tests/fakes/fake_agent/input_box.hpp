// Claude Code's input box, drawn as the program (2.1.348) draws it at a terminal's size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fake_agent {

// A rule of `columns` "─".
std::string rule(std::size_t columns);

// The rows one line of the input (no line break in it) takes at `width` columns, wrapped as Claude
// Code wraps its input: between words where the next word does not fit, a word wider than a row
// broken at the row's end (begun on the current row unless that costs a row more), blanks that
// end a row kept there and those a wrapped row would begin with dropped.
std::vector<std::string> wrap_input_line(std::string_view line, std::size_t width);

// The box from its top rule to its bottom rule for an input showing `shown`, in a terminal of
// `cols` x `rows` cells: rules across the width; the text wrapped at cols - 4 columns, its first
// row behind `glyph` and a blank, every other behind two blanks (a tab shown as four blanks); at
// most max(3, rows / 2 - 5) text rows. A text that needs more shows its last rows under a top
// rule that reads "─── ↑ N more ───…", N the rows above them (the glyph's row among them). The
// session's `name` (none when empty) stands at the top rule's right end between blanks, one "─"
// after it: "──── 3a475944-reviewer ─", "─── ↑ 6 more ──── 3a475944-chief ─". Where the rule has
// no room for both, the head goes first (in a rule no wider than the head alone), then the name
// loses its end to "…", and a rule too narrow for even "…" shows no name.
std::vector<std::string> claude_input_box(std::string_view glyph, std::string_view shown, std::size_t cols,
                                          std::size_t rows, std::string_view name = {});

// The status line under the box, in a terminal `cols` wide, as Claude Code 2.1.348 draws it with
// `mode` ("  ⏵⏵ auto mode on") at its head: the line keeps two columns free at its right end;
// idle, "(shift+tab to cycle)" follows the mode where the whole fits. While a turn runs, the
// interrupt hint follows after " · ", with "(shift+tab to cycle)" only where all of it fits with
// a column more to spare; where the hint does not fit, it is cut short with "…" ("esc to…",
// "e…", "…"), and where not even "…" fits, left out, " ·" kept where that fits.
std::string claude_status_line(std::string_view mode, std::size_t cols, bool busy);

// The rows `lines` take on a terminal `cols` wide, each at least one.
std::size_t rows_taken(const std::vector<std::string>& lines, std::size_t cols);

}  // namespace fake_agent
