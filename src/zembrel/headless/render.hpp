// One stream-JSON event of a worker's log made readable: a kind ("text", "tool", "result",
// "done") and one line of text, or that line with the kind's prefix. The MCP server shows worker
// progress with the pair form, the hub views show logs with the single-line form. Pure functions;
// lengths count characters (code points), not bytes.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zembrel::headless {

struct Rendering {
    std::string kind;
    std::string text;
    bool operator==(const Rendering&) const = default;
};

// The first non-blank text block or tool use of an assistant message, the first non-empty tool
// result of a user message, or the final result of a "result" event; none for anything else
// (including shapes no agent writes: a message or content of the wrong type).
std::optional<Rendering> render_stream_event_rich(const nlohmann::ordered_json& event, std::size_t max_len = 200);

// The rich rendering as one line: "[tool] ", "[result] " or "[done] " before its text ("text"
// has no prefix); none when the event shows nothing.
std::optional<std::string> render_stream_event(const nlohmann::ordered_json& event, std::size_t max_len = 300);

// A tool call's input summarised by the tool's summariser (file path, pattern, command...), else
// the input's JSON text on one line with ", " and ": " and ASCII escapes.
nlohmann::ordered_json _summarize_tool_input(const nlohmann::ordered_json& name,
                                             const nlohmann::ordered_json& tool_input);

// One line: line feeds become blanks, white space around is removed, and a text longer than
// `max_len` characters is cut to them and ends in "…".
std::string _truncate(std::string_view text, std::size_t max_len);

// The first non-blank line, cut like _truncate, then "  (+N more line[s])" for further non-blank
// lines; "" when there is none.
std::string _preview_multiline(std::string_view text, std::size_t max_len);

}  // namespace zembrel::headless
