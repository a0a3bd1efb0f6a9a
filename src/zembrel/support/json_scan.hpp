// A fast reader for one JSON object in a text (one line of a JSON Lines file): it walks the
// object's members in order and hands each out as a view, checking the whole text against the
// JSON grammar on the way but building nothing. Large append-only ledgers are read line by line
// on every pass of long-running loops, where building a full document per line costs too much.
//
// The grammar is JSON's, plus the literals NaN, Infinity and -Infinity as numbers (which common
// writers produce). Strings must be well-formed UTF-8 and hold no raw control characters;
// escapes "\uD800".."\uDFFF" without their pair are accepted. Nesting deeper than 1000 levels is
// refused. For anything the grammar refuses the reader stops and valid() stays false.
//
// Most lines the tool writes are plain: ASCII with no escape and no control character. For such a
// text the reader takes a shorter walk (a string ends at its next quote, white space is only
// spaces); it accepts, refuses and hands out exactly what the general walk would.
#pragma once

#include <string>
#include <string_view>

namespace zembrel::json_scan {

enum class Kind { null, boolean, number, string, array, object };

struct Member {
    // The member's name with its escapes resolved. Valid until the next call of next().
    std::string_view key;
    Kind kind = Kind::null;
    // The value's JSON text; for a string, the text between the quotes (escapes unresolved).
    std::string_view raw;
    // For a string: it holds at least one escape, so `raw` must go through decode_string.
    bool escaped = false;
};

// True when `text` holds no backslash, no control character and no byte of 0x80 or above.
bool plain_text(std::string_view text);

class ObjectReader {
public:
    // Which walk a plain text takes. Both give the same results; `general` lets tests hold the
    // short walk to the general one.
    enum class Walk { fastest, general };

    // `text` must outlive the reader and the members it hands out. Looks over the whole text
    // once, stopping at the first byte that makes it not plain.
    explicit ObjectReader(std::string_view text, Walk walk = Walk::fastest);

    // The next member of the object; false at its end or at the first grammar error.
    bool next(Member& member);
    // True once next() has returned false because the text was exactly one well-formed object
    // (JSON white space around it allowed).
    bool valid() const { return state_ == State::done; }
    // plain_text() of the whole text: every string in it stands for itself (ASCII, no escapes).
    bool plain() const { return plain_; }

private:
    enum class State { start, members, done, failed };

    bool fail();
    template <class Scan>
    bool step(Member& member);
    template <class Scan>
    bool read_member(Member& member);

    std::string_view text_;
    std::size_t pos_ = 0;
    State state_ = State::start;
    bool plain_ = false;
    bool short_walk_ = false;
    std::string key_buffer_;
};

// The text of a string value with its escapes resolved (`raw` as ObjectReader gives it). A lone
// surrogate escape becomes U+FFFD.
std::string decode_string(std::string_view raw);

// The value of a number (`raw` as ObjectReader gives it): out-of-range values become infinity or
// zero as strtod gives them; NaN and Infinity as named.
double number_value(std::string_view raw);

// True when a number's text has no fraction and no exponent (an integer literal).
bool is_integer_literal(std::string_view raw);

}  // namespace zembrel::json_scan
