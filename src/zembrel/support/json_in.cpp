/*
 * Works on JSON as text, ahead of a parser: repair rewrites what a strict reader would refuse, and
 * nests_deeper_than counts open brackets. Each makes one pass with a flag for being inside a
 * string, and neither checks the grammar. Repair decodes the bytes first, so its escape handling
 * runs on text already cleared of ill-formed sequences.
 */
#include "zembrel/support/json_in.hpp"

#include <optional>

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::json_in {

namespace {

// The code unit of the four hex digits at `at`, or none.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

constexpr std::string_view REPLACEMENT_ESCAPE = "\\ufffd";

}  // namespace

std::string repair(std::string_view raw) {
    const std::string text = pyfmt::decode_replace(raw);
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only unescaped quotes get here, since the branch for escapes below consumes the
        // backslash and its character together.
        if (c == '"') in_string = !in_string;
        if (!in_string || c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        // An escape: the character after the backslash is never a string's end.
        if (text[i + 1] != 'u') {
            out.append(text, i, 2);
            ++i;
            continue;
        }
        const std::optional<unsigned> unit = hex4(text, i + 2);
        if (!unit) {
            // Malformed: left for the reader to refuse.
            out += c;
            continue;
        }
        if (is_high(*unit) && i + 12 <= text.size() && text.compare(i + 6, 2, "\\u") == 0) {
            const std::optional<unsigned> next = hex4(text, i + 8);
            if (next && is_low(*next)) {
                out.append(text, i, 12);
                i += 11;
                continue;
            }
        }
        if (is_high(*unit) || is_low(*unit)) {
            out += REPLACEMENT_ESCAPE;
        } else {
            out.append(text, i, 6);
        }
        i += 5;
    }
    return out;
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The count is unsigned, so a stray closing bracket at depth zero must not lower it:
            // it would wrap to a huge number.
            --depth;
        }
    }
    return false;
}

}  // namespace zembrel::json_in
