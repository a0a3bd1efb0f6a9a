/*
 * Finds, drops or spells out the characters that a terminal would act on. The three text functions
 * walk the input with pyfmt::next_code_point, which moves `pos` forward, and sort what it returns
 * with is_control and is_stray_c1_byte. Text that is kept is copied as its original bytes from
 * `start` to `pos`, not encoded again, so ill-formed input passes through unchanged.
 */
#include "zembrel/support/terminal_text.hpp"

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::terminal_text {

namespace {

// pyfmt decodes an ill-formed byte b as the surrogate escape U+DC00 + b.
bool is_stray_c1_byte(char32_t c) { return c >= 0xDC80 && c <= 0xDC9F; }

void append_escape(std::string& out, unsigned value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    switch (value) {
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        default:
            out += "\\x";
            // One hexadecimal digit for each half of the byte: 0x1b gives "1" and then "b".
            out += DIGITS[(value >> 4) & 0xF];
            out += DIGITS[value & 0xF];
    }
}

}  // namespace

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = pyfmt::next_code_point(text, pos);
        if (is_control(c) || is_stray_c1_byte(c)) return true;
    }
    return false;
}

std::string paste_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = pyfmt::next_code_point(text, pos);
        if (c == '\r') {
            out += '\n';
            // The LF of a CR LF pair is skipped, as its line feed is already written.
            if (pos < text.size() && text[pos] == '\n') ++pos;
        } else if (c == '\n' || c == '\t' || !(is_control(c) || is_stray_c1_byte(c))) {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = pyfmt::next_code_point(text, pos);
        if (is_control(c)) {
            append_escape(out, static_cast<unsigned>(c));
        } else if (is_stray_c1_byte(c)) {
            // Takes the byte back out of the surrogate: U+DC9B gives 0x9B, written "\x9b".
            append_escape(out, static_cast<unsigned>(c - 0xDC00));
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace zembrel::terminal_text
