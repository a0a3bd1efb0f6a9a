// The value half of pyfmt: repr, float text, rounding, numbers from text.
#include "zembrel/support/pyfmt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "zembrel/support/errors.hpp"

namespace zembrel::pyfmt {

namespace {

// Turns values into text and text into numbers in the forms Python uses. Strings are walked code
// point by code point, and floats go through std::to_chars and std::from_chars, whose digits are
// then rearranged. Rounding a float works through decimal text: the value is written with the
// wanted number of digits and read back, so ties are decided on the exact binary value. Both
// number parsers first reduce their input to plain ASCII, then copy the accepted characters into a
// clean buffer for std::from_chars. The functions keep no state between calls; failures come back
// as nullopt from the parsers and as InvalidValue from the rounding and integer conversions.
constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest `digits` hex digits of `c`, highest first, with leading zeros. For 0x85 and
// two digits the shifts are 4 and 0, giving "85". Higher bits are dropped, so the caller picks a
// count that holds the whole value.
void append_hex(std::string& out, char32_t c, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

std::string repr_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are chosen only when they avoid escaping altogether. A text with both kinds of
    // quote stays in single quotes and has its single quotes escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    // This covers the text and its two quotes; escapes make the string grow past it.
    out.reserve(text.size() + 2);
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_code_point(text, pos);
        // This test must come before the printable one, since the quote and the backslash are
        // printable and would otherwise be copied without their escape.
        if (c == static_cast<char32_t>(quote) || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (is_printable(c)) {
            // Space and printable non-ASCII characters are copied as they are. The three branches
            // below therefore see non-printable characters only, and choose the shortest escape
            // that holds the value.
            append_utf8(out, c);
        } else if (c <= 0xFF) {
            out += "\\x";
            append_hex(out, c, 2);
        } else if (c <= 0xFFFF) {
            out += "\\u";
            append_hex(out, c, 4);
        } else {
            out += "\\U";
            append_hex(out, c, 8);
        }
    }
    out += quote;
    return out;
}

// Reads back a rounded value this file wrote. Rounding up the largest doubles can leave the range.
double read_back(std::string_view text) {
    double value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
        // An example is 1.7976931348623157e308 rounded to -308 digits: the text becomes "2e+308",
        // which no double can hold.
        throw InvalidValue("rounded value too large to represent");
    }
    return value;
}

// Exponent e of x = d.ddd * 10^e, from the exact decimal expansion (a shortest form could round
// up to the next power of ten).
int decimal_exponent(double x) {
    char buf[160];
    // The sign is dropped first, so the text starts with a digit. With 120 decimals it takes at
    // most 127 characters, which fits the buffer.
    const auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(x),
                                      std::chars_format::scientific, 120);
    const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    const std::size_t e = text.find('e');
    std::string_view digits = text.substr(e + 1);
    // std::from_chars does not accept a leading plus, while std::to_chars writes one: "e+03" must
    // be cut to "03" before it is read as 3.
    if (digits.front() == '+') digits.remove_prefix(1);
    int exponent = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    return exponent;
}

// Must run before a cast to long long, because casting a NaN, an infinity or an out-of-range
// double is undefined behaviour in C++.
void check_integral(double x) {
    if (std::isnan(x)) throw InvalidValue("cannot convert float NaN to integer");
    if (std::isinf(x)) throw InvalidValue("cannot convert float infinity to integer");
    // 2^63 is exactly representable; anything at or past it does not fit.
    if (x >= 9223372036854775808.0 || x < -9223372036854775808.0) {
        throw InvalidValue("integer out of range: " + float_repr(x));
    }
}

// The text with white space stripped and digits of every script made ASCII; nullopt when it
// holds any other non-ASCII character (no number can contain one).
std::optional<std::string> ascii_number_text(std::string_view text) {
    const std::string stripped = strip(text);
    std::string out;
    out.reserve(stripped.size());
    for (std::size_t pos = 0; pos < stripped.size();) {
        const char32_t c = next_code_point(stripped, pos);
        // ASCII is copied without judging it; whether a letter, sign or point is allowed is
        // decided later by the parser.
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // A digit of another script is replaced by its value, so U+0663 becomes '3'. White space
        // left inside the text, such as a no-break space, has no digit value and rejects the whole
        // text.
        const int digit = decimal_value(c);
        if (digit < 0) return std::nullopt;
        out += static_cast<char>('0' + digit);
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes digits with single underscores between them from `text` at `pos` into `out`.
// False when there is no digit or an underscore is misplaced.
bool take_digits(std::string_view text, std::size_t& pos, std::string& out) {
    // The first character must be a digit, which rules out a leading underscore.
    if (pos >= text.size() || !is_digit(text[pos])) return false;
    while (pos < text.size()) {
        if (is_digit(text[pos])) {
            // For "1_000" the underscore is skipped and "1000" reaches `out`. For "1__0" or "1_"
            // the loop stops at the first underscore and still returns true, with `pos` left
            // there. Callers must therefore check that `pos` reached the end of what they expect.
            out += text[pos++];
        } else if (text[pos] == '_' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
            ++pos;
        } else {
            break;
        }
    }
    return true;
}

// Only `a` is lowered, and only its ASCII letters, so `b` has to be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

// ---- values ------------------------------------------------------------------------------------

std::string fixed(double x, int precision) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // The largest double has 309 digits before the point. With a sign, the point and the decimals
    // it needs precision + 311 characters, so std::to_chars has room for every finite value.
    std::string buf(static_cast<std::size_t>(std::max(precision, 0)) + 330, '\0');
    // A negative precision counts as 0. Exact ties go to the even digit: 2.5 with no decimals
    // gives "2". The sign of a negative zero is kept.
    const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                      std::chars_format::fixed, std::max(precision, 0));
    buf.resize(static_cast<std::size_t>(result.ptr - buf.data()));
    return buf;
}

std::string float_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision argument std::to_chars writes the shortest digits that read back to the
    // same double. The rest of the function only moves the point and never changes a digit.
    const auto result = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    std::string out;
    // The sign goes straight to `out`, so that the positions used below count from the first
    // digit.
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits(1, text[0]);
    // The point is present only when more than one digit was written. "1.5e+00" has its e at 3 and
    // yields "15"; "1e+16" has it at 1 and yields just "1".
    if (e > 1) digits += text.substr(2, e - 2);
    std::string_view exp_text = text.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    // Python writes the plain form while the decimal point sits within 16 places of the digits.
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    // 0.0001 has exponent -4 and `point` -3, so it stays plain; 0.00001 has `point` -4 and becomes
    // "1e-05". At the other end 1e15 has `point` 16 and stays plain, while 1e16 has 17 and becomes
    // "1e+16".
    if (point <= -4 || point > 16) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = std::abs(exponent);
        // The exponent has at least two digits, so 5 is written as "05"; 100 and above keep their
        // three.
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (point <= 0) {
        out += "0.";
        // `point` is zero or negative here, and its size is the number of zeros after the decimal
        // point: 0.0001 gets three before its digit.
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        // Fills up to the units place: 1500 has digits "15" and `point` 4, so two zeros and ".0"
        // follow. Zero arrives as "0e+00" with `point` 1 and becomes "0.0".
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

double round(double x, int ndigits) {
    // Past these limits every double is already whole at that place, or rounds to zero.
    constexpr int kMaxDigits = 323, kMinDigits = -308;
    if (!std::isfinite(x) || x == 0.0 || ndigits > kMaxDigits) return x;
    // Multiplying by zero instead of returning 0.0 keeps the sign, so a negative value rounds to
    // -0.0.
    if (ndigits < kMinDigits) return 0.0 * x;
    if (ndigits >= 0) return read_back(fixed(x, ndigits));

    // Keep the significant digits down to 10^-ndigits, rounding the exact value ties-to-even.
    const int exponent = decimal_exponent(x);
    // Number of significant digits that survive. 1250 to -2 digits has exponent 3, so `keep` is 3
    // + 1 - 2 = 2; it is written as "1.2e+03" by ties-to-even and read back as 1200.
    const int keep = exponent + 1 + ndigits;
    if (keep > 0) {
        // `ndigits` is negative here, so `keep` is at most 308 and the text fits easily.
        char buf[400];
        const auto result = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific,
                                          keep - 1);
        return read_back(std::string_view(buf, static_cast<std::size_t>(result.ptr - buf)));
    }
    // The value is below a tenth of the rounding unit, as 7 is to -2 digits, so it cannot reach
    // half.
    if (keep < 0) return 0.0 * x;
    // The first digit sits one place below the rounding place: above half rounds up to one unit
    // there; exactly half rounds to the even zero.
    char buf[160];
    const auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(x),
                                      std::chars_format::scientific, 120);
    const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    const std::string_view fraction = text.substr(2, text.find('e') - 2);
    // To -2 digits, 50 is exactly half and gives 0, while 51 has a non-zero digit after its 5 and
    // gives 100. A first digit of 6 or more is enough by itself.
    const bool above_half =
        text[0] > '5' || (text[0] == '5' && fraction.find_first_not_of('0') != std::string_view::npos);
    if (!above_half) return 0.0 * x;
    // The result is one unit of the rounding place, read from text such as "1e2" so that it is the
    // double nearest to that power of ten.
    const double rounded = read_back("1e" + std::to_string(-ndigits));
    return std::signbit(x) ? -rounded : rounded;
}

long long round_to_int(double x) {
    check_integral(x);
    // 2.5 gives 2 and 3.5 gives 4.
    const double nearest = std::nearbyint(x);  // default rounding mode: ties to even
    check_integral(nearest);
    return static_cast<long long>(nearest);
}

long long trunc_to_int(double x) {
    // One check is enough, since truncation moves toward zero and cannot leave the range.
    check_integral(x);
    return static_cast<long long>(std::trunc(x));
}

std::optional<long long> parse_int(std::string_view text) {
    const std::optional<std::string> ascii = ascii_number_text(text);
    if (!ascii) return std::nullopt;
    std::size_t pos = 0;
    std::string number;
    if (pos < ascii->size() && ((*ascii)[pos] == '+' || (*ascii)[pos] == '-')) {
        // Only a minus is copied, because std::from_chars rejects a leading plus.
        if ((*ascii)[pos] == '-') number += '-';
        ++pos;
    }
    // Both conditions are needed: take_digits accepts a valid beginning, and the position test
    // refuses whatever follows it. " +1_000 " passes as "1000", while "12a" and "1_" are refused.
    if (!take_digits(*ascii, pos, number) || pos != ascii->size()) return std::nullopt;
    long long value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    // The syntax is already known to be right, so what fails here is a number outside 64 bits,
    // such as 9223372036854775808.
    if (result.ec != std::errc()) return std::nullopt;
    return value;
}

std::optional<double> parse_float(std::string_view text) {
    const std::optional<std::string> ascii = ascii_number_text(text);
    if (!ascii) return std::nullopt;
    // A view into `ascii`, which lives until the function returns.
    std::string_view rest = *ascii;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // The sign is kept apart from the digits and applied at the end, so "-0" gives -0.0 and a
    // negative overflow gives minus infinity.
    const double sign = negative ? -1.0 : 1.0;
    if (iequals(rest, "inf") || iequals(rest, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    // copysign sets the sign bit directly; the sign of a product with NaN is not something to rely
    // on.
    if (iequals(rest, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

    // digits ["." [digits]] | "." digits, then an optional exponent; underscores only between
    // digits.
    std::string number;
    std::size_t pos = 0;
    const bool whole = take_digits(rest, pos, number);
    bool fraction = false;
    if (pos < rest.size() && rest[pos] == '.') {
        number += rest[pos++];
        // The digit test lets "1." through with an empty fraction. In "1._5" nothing is taken
        // after the point, and the underscore is refused by the end check below.
        if (pos < rest.size() && is_digit(rest[pos])) fraction = take_digits(rest, pos, number);
    }
    // A lone point, or a text that begins with an exponent, has no digits and is not a number.
    if (!whole && !fraction) return std::nullopt;
    if (pos < rest.size() && (rest[pos] == 'e' || rest[pos] == 'E')) {
        number += rest[pos++];
        if (pos < rest.size() && (rest[pos] == '+' || rest[pos] == '-')) number += rest[pos++];
        // An exponent sign without digits must be refused here, because std::from_chars would read
        // "1e" as 1 and leave the rest unread.
        if (!take_digits(rest, pos, number)) return std::nullopt;
    }
    if (pos != rest.size()) return std::nullopt;

    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    // std::from_chars reports overflow and underflow with the same code and leaves `value` alone,
    // so the side has to be worked out from the text.
    if (result.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero by which side of 1 it lies on.
        const std::size_t exp_at = number.find_first_of("eE");
        const std::string_view mantissa = std::string_view(number).substr(0, exp_at);
        // Without a point, find gives npos and the minimum picks the size, as if a point followed
        // the last digit.
        const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
        const std::size_t first = mantissa.find_first_of("123456789");
        // Distance from the first non-zero digit to the point, to which the exponent is added.
        // "12e400" gives 2 + 400, so infinity; "0.001e-400" gives 1 - 4 - 400 = -403, so zero.
        long long magnitude = static_cast<long long>(point) - static_cast<long long>(first);
        if (exp_at != std::string::npos) {
            long long exponent = 0;
            std::string_view exp_text = std::string_view(number).substr(exp_at + 1);
            // The exponent's sign is read separately so that the saturated value below can still
            // be applied in the right direction.
            const bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
            if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
                exp_text.remove_prefix(1);
            }
            if (std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent).ec !=
                std::errc()) {
                exponent = 1'000'000;  // saturate: only the side matters
            }
            magnitude += exp_negative ? -exponent : exponent;
        }
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc()) {
        return std::nullopt;
    }
    return sign * value;
}

// ---- str and repr ------------------------------------------------------------------------------

std::string str(const Arg& arg) {
    const Arg::Value& value = arg.value();
    if (const auto* s = std::get_if<std::string_view>(&value)) return std::string(*s);
    if (const auto* n = std::get_if<long long>(&value)) return std::to_string(*n);
    if (const auto* u = std::get_if<unsigned long long>(&value)) return std::to_string(*u);
    if (const auto* x = std::get_if<double>(&value)) return float_repr(*x);
    if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
    return "None";
}

// Strings are the one kind whose repr differs from str, so everything else is passed on.
std::string repr(const Arg& arg) {
    if (const auto* s = std::get_if<std::string_view>(&arg.value())) return repr_text(*s);
    return str(arg);
}

}  // namespace zembrel::pyfmt
