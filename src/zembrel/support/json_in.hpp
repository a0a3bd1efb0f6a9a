// Reading JSON that other programs wrote, as leniently as their writers need: a JavaScript
// writer (every Node program's JSON.stringify) puts a lone UTF-16 surrogate of its text out as
// "\ud800", which strict readers refuse, and a program may hand over bytes that are not UTF-8.
// Such a document is read with the unreadable parts as U+FFFD, the way Python's reader and the
// writer's own language take it, instead of not at all.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zembrel::json_in {

// `text` with every byte that is not UTF-8 and every "\uD800".."\uDFFF" escape inside a string
// that is not half of a surrogate pair replaced by U+FFFD; everything else kept byte for byte.
std::string repair(std::string_view text);

// How deep a document of another program's may nest. A document holds its values nested to any
// depth, but whatever walks one (copying it, writing it out) goes one call deeper per level: a
// file nested tens of thousands deep would overflow the stack instead of being refused. Settings
// files nest a handful of levels; Python's reader stops near this depth too.
inline constexpr std::size_t MAX_NESTING_DEPTH = 1000;

// True when `text` opens more than `limit` arrays and objects inside one another (brackets inside
// strings do not count). A look at the text only: it says nothing about whether the text is JSON.
bool nests_deeper_than(std::string_view text, std::size_t limit = MAX_NESTING_DEPTH);

// The JSON document `text` holds, read strictly when it can be and from `repair(text)` when it
// cannot; a discarded value when neither reads. Never throws.
template <class Json = nlohmann::ordered_json>
Json parse(std::string_view text) {
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) return value;
    // Only a refused document pays for the second reading.
    return Json::parse(repair(text), nullptr, /*allow_exceptions=*/false);
}

}  // namespace zembrel::json_in
