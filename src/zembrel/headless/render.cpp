/*
 * Turns one parsed log event into a kind and a short line of text, or into nothing. An event goes
 * first through render_stream_event_rich, which picks a reader by the event's "type"; the
 * assistant and user readers walk the message's content blocks and stop at the first one that
 * shows something. Tool inputs pass through a table of small rules keyed by tool name, with the
 * input's JSON text as the way out when no rule fits. Texts are shortened last, by _truncate or,
 * for tool results, by _preview_multiline, which itself uses _truncate. The only state kept
 * between calls is two constant tables built on first use.
 */
#include "zembrel/headless/render.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "zembrel/support/json_out.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::headless {

namespace {

using Json = nlohmann::ordered_json;
using json_values::is_empty;

// A rule fails (and the input's JSON text is shown instead) when the input is not an object.
struct NotAnObject {};

// Throwing here is how a rule gives up: the exception passes through the rule and is caught in
// _summarize_tool_input.
const Json& object_of(const Json& input) {
    if (!input.is_object()) throw NotAnObject{};
    return input;
}

// The member's value unchanged; the default only when the member is absent.
Json member(const Json& input, const char* key, const Json& fallback) {
    // The object check comes before the lookup, so an input such as a list is reported as unfit
    // instead of being taken for an object without the key.
    const Json& object = object_of(input);
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

using Summarizer = std::function<Json(const Json&)>;

// The rule keeps the bare pointer, so `key` must outlive the table; the callers below pass string
// literals.
Summarizer path_of(const char* key) {
    return [key](const Json& input) { return member(input, key, ""); };
}

// The table of tool summarisers, built once.
const std::map<std::string, Summarizer>& tool_summarizers() {
    static const std::map<std::string, Summarizer> table{
        {"Bash",
         [](const Json& input) {
             // An absent description is read as null, so that absent and empty are told apart from
             // real text by one test: {"description": "List files", "command": "ls"} shows "List
             // files", while an empty description shows "ls".
             const Json description = member(input, "description", nullptr);
             return is_empty(description) ? member(input, "command", "") : description;
         }},
        {"Read", path_of("file_path")},
        {"Edit", path_of("file_path")},
        {"MultiEdit", path_of("file_path")},
        {"Write", path_of("file_path")},
        {"NotebookEdit", path_of("notebook_path")},
        {"Grep",
         [](const Json& input) {
             // Both values go through py_str, so a member that is no text still joins into the
             // line; {"pattern": "foo"} gives "foo in .".
             return Json(json_values::py_str(member(input, "pattern", "")) + " in " +
                         json_values::py_str(member(input, "path", ".")));
         }},
        {"Glob", path_of("pattern")},
        {"WebFetch", path_of("url")},
        {"WebSearch", path_of("query")},
        {"TodoWrite", [](const Json&) { return Json("update todos"); }},
    };
    return table;
}

// A value written as text: text as it is, anything else as str() shows it.
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : json_values::py_str(value); }

// The result points into `object` and holds only while that object lives unchanged. Null stands
// both for a missing key and for a value that is no object, which lets callers probe events of any
// shape.
const Json* find_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The event's message content, when it is a list in an object.
const Json* content_of(const Json& event) {
    const Json* message = find_member(event, "message");
    if (!message || is_empty(*message) || !message->is_object()) return nullptr;
    const Json* content = find_member(*message, "content");
    if (!content || !content->is_array()) return nullptr;
    return content;
}

// Takes the blocks in order. A blank text block is passed over, but a tool use ends the search,
// since its line has at least a name or "?".
std::optional<Rendering> render_assistant(const Json& event, std::size_t max_len) {
    const Json* content = content_of(event);
    if (!content) return std::nullopt;
    for (const Json& block : *content) {
        if (!block.is_object()) continue;
        const Json* type = find_member(block, "type");
        if (!type || !type->is_string()) continue;
        if (*type == "text") {
            const Json* text = find_member(block, "text");
            if (!text || !text->is_string()) continue;
            // Stripped before the test, so a block of white space alone does not hide a tool use
            // that follows it.
            const std::string stripped = pyfmt::strip(text->get_ref<const std::string&>());
            if (!stripped.empty()) return Rendering{"text", _truncate(stripped, max_len)};
        } else if (*type == "tool_use") {
            const Json* name_value = find_member(block, "name");
            const Json name = name_value && !is_empty(*name_value) ? *name_value : Json("?");
            const Json* input_value = find_member(block, "input");
            // A missing or empty input becomes an empty object, which the rules accept. "Read"
            // then yields an empty path and is shown as "Read" alone, while a tool without a rule
            // shows its name followed by ": {}".
            const Json input = input_value && !is_empty(*input_value) ? *input_value : Json::object();
            const Json summary = _summarize_tool_input(name, input);
            const std::string line = is_empty(summary) ? as_text(name) : as_text(name) + ": " + as_text(summary);
            return Rendering{"tool", _truncate(line, max_len)};
        }
    }
    return std::nullopt;
}

// Finds the first tool result with visible text. A result's content may be plain text or a list of
// parts, and both are brought to one string before the blank test.
std::optional<Rendering> render_user(const Json& event, std::size_t max_len) {
    const Json* content = content_of(event);
    if (!content) return std::nullopt;
    for (const Json& block : *content) {
        // A block without a type compares as null and is skipped like any other kind.
        if (!block.is_object() || block.value("type", Json()) != "tool_result") continue;
        const Json* result = find_member(block, "content");
        std::string text;
        if (result && result->is_array()) {
            std::vector<std::string> parts;
            for (const Json& part : *result) {
                if (!part.is_object()) continue;
                const Json* part_text = find_member(part, "text");
                // An object part without text still adds an empty entry, whereas a part that is no
                // object adds nothing.
                parts.push_back(part_text && !part_text->is_null() ? as_text(*part_text) : "");
            }
            for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "\n" : "") + parts[i];
        } else if (result && result->is_string()) {
            text = result->get<std::string>();
        } else if (result && !is_empty(*result)) {
            continue;  // neither text nor parts: nothing an agent writes
        }
        text = pyfmt::strip(text);
        // The line breaks are still in the text here, because _preview_multiline needs them to
        // count the further lines.
        if (!text.empty()) return Rendering{"result", _preview_multiline(text, max_len)};
    }
    return std::nullopt;
}

}  // namespace

// The rule's value is returned as it stands in the input, so the summary need not be text;
// render_assistant converts it. A name that is no string goes straight to the JSON text.
Json _summarize_tool_input(const Json& name, const Json& tool_input) {
    if (name.is_string()) {
        const auto& table = tool_summarizers();
        if (const auto rule = table.find(name.get<std::string>()); rule != table.end()) {
            try {
                return rule->second(tool_input);
            } catch (const NotAnObject&) {
                // Falls back to the input's JSON text below.
            }
        }
    }
    return json_out::dump(tool_input, json_out::Style::spaced);
}

std::string _truncate(std::string_view text, std::size_t max_len) {
    std::string line(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    // Decoded to code points so that the cut cannot fall inside a multi-byte character. The
    // ellipsis comes on top of the limit: "hello world" with max_len 5 gives "hello…", six
    // characters.
    const std::u32string chars = pyfmt::decode_utf8(pyfmt::strip(line));
    if (chars.size() <= max_len) return pyfmt::encode_utf8(chars);
    return pyfmt::encode_utf8(std::u32string_view(chars).substr(0, max_len)) + "\u2026";
}

// With room enough, "a\n\nb\nc" gives "a  (+2 more lines)": the blank line is not counted. The
// suffix is added after the cut, so the whole can be longer than max_len.
std::string _preview_multiline(std::string_view text, std::size_t max_len) {
    std::vector<std::string> kept;
    for (const std::string& line : pyfmt::splitlines(text)) {
        if (!pyfmt::strip(line).empty()) kept.push_back(line);
    }
    if (kept.empty()) return "";
    std::string preview = _truncate(kept.front(), max_len);
    if (kept.size() > 1) {
        const std::size_t more = kept.size() - 1;
        preview += "  (+" + std::to_string(more) + " more line" + (more > 1 ? "s" : "") + ")";
    }
    return preview;
}

// A "result" event yields a rendering even without a result, with kind "done" and empty text, so
// the end of a run is still shown.
std::optional<Rendering> render_stream_event_rich(const Json& event, std::size_t max_len) {
    const Json* type = find_member(event, "type");
    if (!type || !type->is_string()) return std::nullopt;
    if (*type == "assistant") return render_assistant(event, max_len);
    if (*type == "user") return render_user(event, max_len);
    if (*type == "result") {
        const Json* result = find_member(event, "result");
        const std::string text = !result || result->is_null() ? "" : as_text(*result);
        return Rendering{"done", _truncate(text, max_len)};
    }
    return std::nullopt;
}

// The prefix is put before a text already cut, so max_len bounds the text and not the whole line.
std::optional<std::string> render_stream_event(const Json& event, std::size_t max_len) {
    const std::optional<Rendering> rendering = render_stream_event_rich(event, max_len);
    if (!rendering) return std::nullopt;
    static const std::map<std::string, std::string> prefixes{{"tool", "[tool] "}, {"result", "[result] "}, {"done", "[done] "}};
    const auto prefix = prefixes.find(rendering->kind);
    return (prefix == prefixes.end() ? "" : prefix->second) + rendering->text;
}

}  // namespace zembrel::headless
