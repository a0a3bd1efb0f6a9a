// The JSON writer for every file and answer the tool writes. Parsing is nlohmann's; writing is
// here because the files must come out in the exact forms their readers and people know:
// ASCII only, "\u00e9" escapes in lower case, surrogate pairs above U+FFFF, floats in their
// shortest round-trip form ("2.0", "1e-05", "NaN", "Infinity"), members in stored order.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zembrel::json_out {

enum class Style {
    compact,  // {"a":1,"b":[1,2]}
    spaced,   // {"a": 1, "b": [1, 2]}
    indent2,  // members on their own lines indented by two spaces, "," and ": " between
};

// Writes `value` in `style`. Strings that are not valid UTF-8 do not fail: each ill-formed byte
// is written as "\ufffd" (the replacement character), so the output always reads back.
// Throws InvalidValue for a binary value ("Object of type bytes is not JSON serializable").
std::string dump(const nlohmann::ordered_json& value, Style style = Style::spaced);
std::string dump(const nlohmann::json& value, Style style = Style::spaced);

// `text` as a JSON string literal, quotes included, escaped as `dump` escapes strings.
std::string quote(std::string_view text);

}  // namespace zembrel::json_out
