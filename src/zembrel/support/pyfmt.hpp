// Value rules the tool's texts follow: how a string is quoted, how a float is written, how text
// becomes a number, which characters count as white space or line ends, and printf-style
// templates. The tool's files and messages are read by people and programs used to exactly
// these forms, so they are reproduced here to the character.
//
// Text is UTF-8 in std::string. Where text is not valid UTF-8, each byte that does not start a
// well-formed sequence stands for the code point U+DC80 + (byte - 0x80), the way file names with
// undecodable bytes are carried ("surrogate escape"); encode_utf8 turns those back into the byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zembrel::pyfmt {

// ---- UTF-8 -------------------------------------------------------------------------------------

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view text);

// Decodes the code point at `pos` and moves `pos` past it. An ill-formed byte yields its
// surrogate escape (see above) and advances by one. `pos` must be < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

std::u32string decode_utf8(std::string_view text);

// Surrogate escapes U+DC80..U+DCFF become their byte again; any other surrogate or a value past
// U+10FFFF becomes U+FFFD.
std::string encode_utf8(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t code_point);

// Bytes decoded as UTF-8 with errors replaced (bytes.decode("utf-8", "replace")): well-formed
// text comes back unchanged, and each maximal ill-formed subsequence (a stray byte, or the start
// of a sequence cut short) becomes one U+FFFD.
std::string decode_replace(std::string_view bytes);

// Number of code points (what a width or a length in characters counts).
std::size_t length(std::string_view text);

// ---- character classes -------------------------------------------------------------------------

// White space as str.isspace/str.strip/str.split know it (ASCII \t\n\v\f\r\x1c-\x1f and space,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t c);
// True for a non-empty text made only of white space.
bool is_space(std::string_view text);

// str.isalnum for one character: a letter (\p{L}) or a number (\p{N}) in the Unicode sense.
bool is_alnum(char32_t c);

// str.isprintable: false for Unicode categories Other (Cc Cf Cs Co Cn) and Separator (Zs Zl Zp)
// except the ASCII space; true for every other character.
bool is_printable(char32_t c);
bool is_printable(std::string_view text);  // the empty text is printable

// The value 0-9 of a decimal digit of any script (Unicode category Nd), or -1.
int decimal_value(char32_t c);

// ---- text --------------------------------------------------------------------------------------

std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
// With `chars`: remove any of those code points instead of white space (str.strip(chars)).
std::string strip(std::string_view text, std::string_view chars);
std::string lstrip(std::string_view text, std::string_view chars);
std::string rstrip(std::string_view text, std::string_view chars);

// str.splitlines: splits at \n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e, U+0085, U+2028, U+2029.
// No empty last element for a trailing line end; "" gives no lines.
std::vector<std::string> splitlines(std::string_view text, bool keepends = false);

// str.split() without arguments: the words between runs of white space (is_space), none empty.
std::vector<std::string> split(std::string_view text);
// " ".join(text.split()): every run of white space made one blank, none at either end.
std::string collapse_whitespace(std::string_view text);

// str.title: the first cased character of each run of cased characters in title case, the
// rest in lower case. Uses the C library's simple (one-to-one) case mappings.
std::string title(std::string_view text);
// str.lower: the full lower-case mapping (capital I with dot above keeps its dot as a combining
// mark, a final capital sigma becomes the final form); otherwise the C library's mappings.
std::string lower(std::string_view text);

// Sorting order of text: code point by code point. For UTF-8 this is byte order compared as
// unsigned, which std::string's own comparison already is; spelled out for readers.
inline bool codepoint_less(std::string_view a, std::string_view b) { return a < b; }

// ---- values ------------------------------------------------------------------------------------

// repr() of a float: the shortest text that reads back to the same value, with ".0" on whole
// numbers, exponent form below 1e-4 and from 1e16 on ("1e+16", "1e-05"), "inf", "-inf", "nan".
std::string float_repr(double x);

// f"{x:.Nf}" and "%.Nf": fixed notation with `precision` decimals (ties to even on the exact
// binary value, so 2.675 -> "2.67"); "nan", "inf", "-inf" for the non-finite values.
std::string fixed(double x, int precision);

// round(x, n): x rounded to n decimal places (n may be negative), ties to even on the exact
// binary value (round(2.675, 2) == 2.67). Non-finite x comes back as it is.
double round(double x, int ndigits);
// round(x) with no digits: the nearest integer, ties to even. Throws InvalidValue for NaN,
// infinity or a value outside the 64-bit range.
long long round_to_int(double x);
// int(x) of a float: truncation toward zero (7.9 -> 7, -7.9 -> -7). Throws like round_to_int.
long long trunc_to_int(double x);

// int(text): optional white space around, an optional sign, decimal digits (any script) with
// single underscores between digits. nullopt when the text is not such a number or does not fit
// in 64 bits.
std::optional<long long> parse_int(std::string_view text);
// float(text): as parse_int plus a fraction and exponent, "inf"/"infinity"/"nan" in any case;
// values too large become infinity. nullopt when the text is not a number.
std::optional<double> parse_float(std::string_view text);

// Truth as an `if` sees it.
inline bool truthy(std::string_view text) { return !text.empty(); }
template <class Number, std::enable_if_t<std::is_arithmetic_v<Number>, int> = 0>
bool truthy(Number x) {
    return x != 0;  // NaN is true
}
// For a JSON value (nlohmann): null, false, 0, 0.0, "", [] and {} are false.
template <class Json>
bool truthy_json(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.template get<bool>();
    if (value.is_number_float()) return value.template get<double>() != 0.0;
    if (value.is_number()) return value.template get<long long>() != 0;
    if (value.is_string()) return !value.template get_ref<const std::string&>().empty();
    return !value.empty();
}

// ---- templates ---------------------------------------------------------------------------------

// The none value of a template argument (prints "None").
struct None {
    bool operator==(const None&) const = default;
};
inline constexpr None none{};

// One argument of `format`. Holds a view of a string: pass values that outlive the call (any
// argument built in the call's own expression does).
class Arg {
public:
    Arg(std::string_view s) : value_(s) {}
    Arg(const char* s) : value_(std::string_view(s)) {}
    Arg(const std::string& s) : value_(std::string_view(s)) {}
    Arg(bool b) : value_(b) {}
    Arg(double x) : value_(x) {}
    Arg(None) : value_(None{}) {}
    Arg(std::nullopt_t) : value_(None{}) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char>, int> = 0>
    Arg(T n) {
        if constexpr (std::is_unsigned_v<T>) {
            value_ = static_cast<unsigned long long>(n);
        } else {
            value_ = static_cast<long long>(n);
        }
    }
    template <class T>
    Arg(const std::optional<T>& maybe) : value_(None{}) {
        if (maybe) *this = Arg(*maybe);
    }

    using Value = std::variant<None, std::string_view, long long, unsigned long long, double, bool>;
    const Value& value() const { return value_; }

private:
    Value value_;
};

// printf-style template as the `%` operator knows it: %s (str), %r (repr), %d and %i (integer;
// a float is truncated), %f with optional precision (%.2f; ties to even on the exact value),
// %% for a percent sign; flags "-", "0", "+", " " and a width are honoured. Throws InvalidValue
// with the operator's own texts ("not enough arguments for format string", "not all arguments
// converted during string formatting", "%d format: a real number is required, not str", ...).
std::string format(std::string_view fmt, std::initializer_list<Arg> args);

// str() of a value: a string as it is, a float by float_repr, a bool as "True"/"False", none as
// "None".
std::string str(const Arg& value);
// repr() of a value: as str() except for strings, which are quoted: single quotes, or double
// quotes when the text holds a single quote and no double quote; backslash and the chosen quote
// escaped; \t \n \r; other control characters and DEL as \xNN; non-printable characters as
// \xNN, \uNNNN or \UNNNNNNNN; printable ones as they are.
std::string repr(const Arg& value);

// repr() of a list of texts, as the messages show one: "['a', 'b']".
template <typename Range>
std::string list_repr(const Range& items) {
    std::string text = "[";
    for (const auto& item : items) {
        if (text.size() > 1) text += ", ";
        text += repr(std::string_view(item));
    }
    return text + "]";
}

}  // namespace zembrel::pyfmt
