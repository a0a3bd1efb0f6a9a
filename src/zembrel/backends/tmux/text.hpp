// Text that crosses between the tool and tmux: the field-list format that asks tmux for many
// format fields of many panes in one listing, the parse of its answer into rows, option values
// cleaned of control characters before they are stored, and strings written into a generated
// tmux configuration file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::backends::tmux::text {

// One pane of a listing: field name to tmux's expansion of it, unconverted. A field is present
// only when the pane's line carried a value for it (a short last line loses its trailing empty
// fields), so readers treat an absent field like an empty one.
using Row = std::map<std::string, std::string>;

// The character that separates the fields of one listing line (ASCII unit separator).
inline constexpr char FIELD_SEPARATOR = '\x1f';

// `text` cut at every `separator`, empty pieces kept ("" gives one empty piece).
std::vector<std::string_view> split(std::string_view text, char separator);

// "#{a}" 0x1F "#{b}" ...: one tmux format item per field name, names neither checked nor escaped.
std::string field_format(const std::vector<std::string>& fields);

// True for tmux's pane id form: "%" followed by one or more ASCII digits and nothing else.
bool is_pane_id(std::string_view text);

// The rows of a listing asked for with field_format(fields), in line order: empty lines are
// skipped, each line is cut at every separator and its values paired with the names position by
// position (extra values dropped, missing trailing names left out). `fields` must name
// "pane_id" first: a line whose first value is not a pane id is dropped, because the values of
// user options are text that agents can influence, and a line break inside one must never pass
// for a pane of its own.
std::vector<Row> parse_pane_rows(std::string_view output, const std::vector<std::string>& fields);

// `value` without its C0 control characters (U+0000 to U+001F). Stored option values must hold
// none: a line feed or a unit separator in one would split or shift the rows of every listing.
std::string strip_control_chars(std::string_view value);

// `text` as one argument of a tmux configuration line, read back by tmux's parser as exactly
// `text`: in single quotes when that is enough (no single quote, no control character), else in
// double quotes with the characters tmux replaces there (\ " $ ~ and control characters) escaped.
std::string config_string(std::string_view text);

// `text` for an argument that tmux expands as a format, so that tmux reads back exactly `text`
// and runs nothing: every "#" doubled ("#(cmd)" would run cmd, "#{...}" would expand), except a
// run of "#" that stands before "[", which tmux copies unchanged as the start of a style. The
// arguments it expands: new-session -s and -c, split-window and new-window -c, rename-session,
// select-pane -T, display-message texts, run-shell commands and -F formats.
std::string escape_format(std::string_view text);

}  // namespace zembrel::backends::tmux::text
