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
