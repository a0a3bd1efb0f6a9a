#include "zembrel/support/json_scan.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::json_scan {

namespace {

constexpr int kMaxDepth = 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when a byte of `word` is zero (only the lowest flagged byte is sure to be one).
constexpr std::uint64_t zero_bytes(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }

// Nonzero when a byte of `word` is a quote, a backslash, a control character or above 0x7F.
constexpr std::uint64_t special_bytes(std::uint64_t word) {
    return zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\')) |
           ((word - kOnes * 0x20) & ~word & kHighs) | (word & kHighs);
}

std::uint64_t load_word(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}

bool special_byte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first position at or after `pos` holding a quote, a backslash, a control character or a
// byte of a multi-byte sequence; text_.size() when there is none. Looks at eight bytes at a time:
// strings are long and nearly always plain ASCII.
std::size_t first_special(std::string_view text, std::size_t pos) {
    while (text.size() - pos >= 8) {
        if (special_bytes(load_word(text.data() + pos)) != 0) break;
        pos += 8;
    }
    while (pos < text.size() && !special_byte(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos;
}

// The first quote at or after `pos`, or npos. Forced inline: a call per string cost more than the
// search itself on the short names and values of ledger lines.
[[gnu::always_inline]] inline std::size_t find_quote(std::string_view text, std::size_t pos) {
    if constexpr (std::endian::native == std::endian::little) {
        // In little-endian order the lowest flagged bit marks the first quote.
        while (text.size() - pos >= 8) {
            const std::uint64_t quotes = zero_bytes(load_word(text.data() + pos) ^ (kOnes * '"'));
            if (quotes != 0) return pos + static_cast<std::size_t>(std::countr_zero(quotes)) / 8;
            pos += 8;
        }
    }
    for (; pos < text.size(); ++pos) {
        if (text[pos] == '"') return pos;
    }
    return std::string_view::npos;
}

// The value walk of a general text: every string is checked for escapes, control characters and
// well-formed UTF-8, and all four JSON white space characters are skipped.
struct GeneralText {
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // At an opening quote: the position after the closing one, or npos. Sets `escaped` when an
    // escape occurs.
    static std::size_t string(std::string_view text, std::size_t pos, bool& escaped) {
        pos = first_special(text, pos + 1);
        while (pos < text.size()) {
            const auto c = static_cast<unsigned char>(text[pos]);
            if (c == '"') return pos + 1;
            if (c < 0x20) return std::string_view::npos;
            if (c == '\\') {
                escaped = true;
                if (++pos >= text.size()) return std::string_view::npos;
                const char e = text[pos];
                if (e == 'u') {
                    if (text.size() - pos < 5) return std::string_view::npos;
                    for (std::size_t i = 1; i <= 4; ++i) {
                        if (hex_value(text[pos + i]) < 0) return std::string_view::npos;
                    }
                    pos += 5;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                           e == 't') {
                    ++pos;
                } else {
                    return std::string_view::npos;
                }
            } else if (c < 0x80) {
                pos = first_special(text, pos + 1);
            } else {
                // An ill-formed byte comes back as its surrogate escape, which no well-formed
                // sequence can encode.
                const char32_t cp = pyfmt::next_code_point(text, pos);
                if (cp >= 0xDC80 && cp <= 0xDCFF) return std::string_view::npos;
            }
        }
        return std::string_view::npos;
    }
};

// The value walk of a plain text (plain_text): no string holds an escape or anything to check,
// so one ends at the next quote, and the only white space is the space.
struct PlainText {
    static bool is_space(char c) { return c == ' '; }

    static std::size_t string(std::string_view text, std::size_t pos, bool& /*escaped*/) {
        const std::size_t close = find_quote(text, pos + 1);
        return close == std::string_view::npos ? close : close + 1;
    }
};

// Scans JSON values; every function takes the position of the first character and returns the
// position after the value, or npos on a grammar error. `Text` is the walk of strings and white
// space: GeneralText, or PlainText for a text plain_text() holds for.
template <class Text>
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::size_t skip_ws(std::size_t pos) const {
        while (pos < text_.size() && Text::is_space(text_[pos])) ++pos;
        return pos;
    }

    std::size_t string(std::size_t pos, bool& escaped) const { return Text::string(text_, pos, escaped); }

    std::size_t number(std::size_t pos) const {
        // pos < text_.size(): value() saw a character here.
        const char* const begin = text_.data();
        const char* const end = begin + text_.size();
        const char* at = begin + pos;
        if (*at == 'N') return literal(pos, "NaN");
        if (*at == 'I') return literal(pos, "Infinity");
        if (*at == '-' && ++at < end && *at == 'I') return literal(pos, "-Infinity");
        const auto digits = [&] {
            if (at >= end || !is_digit(*at)) return false;
            while (++at < end && is_digit(*at)) {
            }
            return true;
        };
        if (at < end && *at == '0') {
            ++at;
        } else if (!digits()) {
            return npos;
        }
        if (at < end && *at == '.' && (++at, !digits())) return npos;
        if (at < end && (*at == 'e' || *at == 'E')) {
            ++at;
            if (at < end && (*at == '+' || *at == '-')) ++at;
            if (!digits()) return npos;
        }
        return static_cast<std::size_t>(at - begin);
    }

    // Any value; `kind` tells which. Containers are checked through to their end.
    std::size_t value(std::size_t pos, Kind& kind, bool& escaped, int depth) const {
        if (pos >= text_.size()) return npos;
        switch (text_[pos]) {
            case '"':
                kind = Kind::string;
                return string(pos, escaped);
            case '{':
                kind = Kind::object;
                return container(pos, '}', depth);
            case '[':
                kind = Kind::array;
                return container(pos, ']', depth);
            case 't':
                kind = Kind::boolean;
                return literal(pos, "true");
            case 'f':
                kind = Kind::boolean;
                return literal(pos, "false");
            case 'n':
                kind = Kind::null;
                return literal(pos, "null");
            default:
                kind = Kind::number;
                return number(pos);
        }
    }

    static constexpr std::size_t npos = std::string_view::npos;

private:
    std::size_t literal(std::size_t pos, std::string_view word) const {
        if (text_.size() - pos < word.size() || std::memcmp(text_.data() + pos, word.data(), word.size()) != 0) {
            return npos;
        }
        return pos + word.size();
    }

    std::size_t container(std::size_t pos, char close, int depth) const {
        if (depth >= kMaxDepth) return npos;
        pos = skip_ws(pos + 1);
        if (pos < text_.size() && text_[pos] == close) return pos + 1;
        while (true) {
            Kind kind;
            bool escaped = false;
            if (close == '}') {
                if (pos >= text_.size() || text_[pos] != '"') return npos;
                pos = string(pos, escaped);
                if (pos == npos) return npos;
                pos = skip_ws(pos);
                if (pos >= text_.size() || text_[pos] != ':') return npos;
                pos = skip_ws(pos + 1);
            }
            pos = value(pos, kind, escaped, depth + 1);
            if (pos == npos) return npos;
            pos = skip_ws(pos);
            if (pos >= text_.size()) return npos;
            if (text_[pos] == close) return pos + 1;
            if (text_[pos] != ',') return npos;
            pos = skip_ws(pos + 1);
        }
    }

    std::string_view text_;
};

}  // namespace

bool plain_text(std::string_view text) {
    // Sixteen bytes at a time in the compiler's portable vectors (SSE2 or NEON): as signed bytes,
    // everything from 0x80 up is negative, so one comparison finds it and the control characters.
    using Bytes = signed char __attribute__((vector_size(16)));
    const auto flags = [](const char* at) {
        Bytes bytes;
        std::memcpy(&bytes, at, sizeof bytes);
        return (bytes < 0x20) | (bytes == '\\');
    };
    std::size_t pos = 0;
    for (; text.size() - pos >= 64; pos += 64) {
        const char* at = text.data() + pos;
        const Bytes any = flags(at) | flags(at + 16) | flags(at + 32) | flags(at + 48);
        std::uint64_t halves[2];
        std::memcpy(halves, &any, sizeof halves);
        if ((halves[0] | halves[1]) != 0) return false;
    }
    for (; text.size() - pos >= 16; pos += 16) {
        const Bytes any = flags(text.data() + pos);
        std::uint64_t halves[2];
        std::memcpy(halves, &any, sizeof halves);
        if ((halves[0] | halves[1]) != 0) return false;
    }
    for (; pos < text.size(); ++pos) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return true;
}

ObjectReader::ObjectReader(std::string_view text, Walk walk)
    : text_(text), plain_(plain_text(text)), short_walk_(plain_ && walk == Walk::fastest) {}

bool ObjectReader::fail() {
    state_ = State::failed;
    return false;
}

bool ObjectReader::next(Member& member) {
    return short_walk_ ? step<Scanner<PlainText>>(member) : step<Scanner<GeneralText>>(member);
}

template <class Scan>
bool ObjectReader::step(Member& member) {
    const Scan scan(text_);
    switch (state_) {
        case State::start:
            pos_ = scan.skip_ws(pos_);
            if (pos_ >= text_.size() || text_[pos_] != '{') return fail();
            pos_ = scan.skip_ws(pos_ + 1);
            if (pos_ < text_.size() && text_[pos_] == '}') break;
            state_ = State::members;
            return read_member<Scan>(member);
        case State::members:
            pos_ = scan.skip_ws(pos_);
            if (pos_ < text_.size() && text_[pos_] == ',') {
                pos_ = scan.skip_ws(pos_ + 1);
                return read_member<Scan>(member);
            }
            if (pos_ >= text_.size() || text_[pos_] != '}') return fail();
            break;
        case State::done:
        case State::failed:
            return false;
    }
    // At the closing brace: only white space may follow.
    if (scan.skip_ws(pos_ + 1) != text_.size()) return fail();
    state_ = State::done;
    return false;
}

// Forced inline into step(), its only caller: one call per member showed in every profile.
template <class Scan>
[[gnu::always_inline]] inline bool ObjectReader::read_member(Member& member) {
    // Works on a local position and the text's own pointer: a store into `member` could otherwise
    // be taken to change pos_ and force it to be read again.
    const Scan scan(text_);
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    std::size_t pos = pos_;
    if (pos >= size || data[pos] != '"') return fail();
    bool key_escaped = false;
    const std::size_t key_end = scan.string(pos, key_escaped);
    if (key_end == Scan::npos) return fail();
    const std::string_view key_raw(data + pos + 1, key_end - pos - 2);
    if (key_escaped) {
        key_buffer_ = decode_string(key_raw);
        member.key = key_buffer_;
    } else {
        member.key = key_raw;
    }
    pos = scan.skip_ws(key_end);
    if (pos >= size || data[pos] != ':') return fail();
    pos = scan.skip_ws(pos + 1);
    Kind kind = Kind::null;
    bool escaped = false;
    const std::size_t end = scan.value(pos, kind, escaped, 1);
    if (end == Scan::npos) return fail();
    member.kind = kind;
    member.escaped = escaped;
    member.raw = kind == Kind::string ? std::string_view(data + pos + 1, end - pos - 2) : std::string_view(data + pos, end - pos);
    pos_ = end;
    return true;
}

std::string decode_string(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t pos = 0;
    const auto read_hex4 = [&](std::size_t at) {
        char32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = (value << 4) | static_cast<char32_t>(hex_value(raw[at + i]));
        return value;
    };
    while (pos < raw.size()) {
        const std::size_t backslash = raw.find('\\', pos);
        out.append(raw.substr(pos, backslash - pos));
        if (backslash == std::string_view::npos || backslash + 1 >= raw.size()) break;
        pos = backslash + 2;
        switch (raw[backslash + 1]) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (raw.size() - pos < 4) return out;
                char32_t cp = read_hex4(pos);
                pos += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && raw.size() - pos >= 6 && raw[pos] == '\\' && raw[pos + 1] == 'u') {
                    const char32_t low = read_hex4(pos + 2);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        pos += 6;
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                pyfmt::append_utf8(out, cp);
                break;
            }
            default: out += raw[backslash + 1]; break;  // '"', '\\' and '/'
        }
    }
    return out;
}

namespace {

// The value of a number written as at most 15 digits with an optional fraction and no exponent
// ("1700000000.5", "0.0042"), the shape of nearly every time and cost in the ledgers; none for any
// other text. Both the digits as a whole number and the power of ten are exact doubles then, so
// their quotient, rounded once, is the correctly rounded value, as strtod gives it.
std::optional<double> short_decimal(std::string_view raw) {
    constexpr std::array<double, 16> kPowers{1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* at = raw.data();
    const char* const end = at + raw.size();
    const bool negative = at < end && *at == '-';
    if (negative) ++at;
    // A text of more than fifteen digits goes to strtod; what its digits summed to (wrapping past
    // 64 bits) is not used.
    std::uint64_t digits = 0;
    const char* const whole = at;
    for (; at < end && is_digit(*at); ++at) digits = digits * 10 + static_cast<std::uint64_t>(*at - '0');
    std::size_t count = static_cast<std::size_t>(at - whole);
    std::size_t fraction = 0;
    if (at < end && *at == '.') {
        const char* const first = ++at;
        for (; at < end && is_digit(*at); ++at) digits = digits * 10 + static_cast<std::uint64_t>(*at - '0');
        fraction = static_cast<std::size_t>(at - first);
        count += fraction;
    }
    if (at != end || count == 0 || count > 15) return std::nullopt;
    const double value = static_cast<double>(digits) / kPowers[fraction];
    return negative ? -value : value;
}

}  // namespace

double number_value(std::string_view raw) {
    if (const std::optional<double> value = short_decimal(raw)) return *value;
    if (raw == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (raw == "Infinity") return std::numeric_limits<double>::infinity();
    if (raw == "-Infinity") return -std::numeric_limits<double>::infinity();
    double value = 0.0;
    const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (error == std::errc()) return value;
    // Out of range: strtod gives the infinity or the zero that the text rounds to.
    const std::string copy(raw);
    return std::strtod(copy.c_str(), nullptr);
}

bool is_integer_literal(std::string_view raw) {
    // A loop over the few characters beats find_first_of, which searches its set per character.
    for (const char c : raw) {
        if (c == '.' || c == 'e' || c == 'E' || c == 'I' || c == 'N') return false;
    }
    return true;
}

}  // namespace zembrel::json_scan
