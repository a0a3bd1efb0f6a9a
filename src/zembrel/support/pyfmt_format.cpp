// The template half of pyfmt: printf-style templates as the `%` operator fills them.
#include "zembrel/support/pyfmt.hpp"

#include <cmath>

#include "zembrel/support/errors.hpp"

namespace zembrel::pyfmt {

namespace {

// Fills printf-style templates the way Python's % operator does. One pass over the template copies
// the plain text and reads each conversion into a fresh Spec, which then travels with its argument
// to the integer, float or string path. Numbers are built as digits without a sign, then given
// their sign, then padded, in that order, because zero padding has to go between the sign and the
// digits. Arguments are used strictly from left to right, and having too few or too many is an
// error. Errors are thrown as InvalidValue, so no partly filled text is returned.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// What one conversion asks for. The defaults describe a bare conversion such as %s: no minimum
// width, and padding on the left if there were one.
struct Spec {
    bool left = false, zero = false, plus = false, space = false;
    // A minimum counted in code points; a longer body is never cut to it.
    std::size_t width = 0;
    // Absent and zero mean different things: "%f" has no value and writes six decimals, while
    // "%.f" stores 0 and writes none.
    std::optional<int> precision;
    char conversion = 0;
};

// Called after the numeric alternatives and bool have been handled, so it meets only None or a
// string; the last return covers the rest for completeness.
const char* type_name(const Arg::Value& value) {
    if (std::holds_alternative<None>(value)) return "NoneType";
    if (std::holds_alternative<std::string_view>(value)) return "str";
    return "?";
}

std::string pad(std::string body, const Spec& spec, bool numeric) {
    // The width counts characters, not bytes, so a two-byte letter takes one column and columns of
    // accented text still line up.
    const std::size_t len = length(body);
    if (len >= spec.width) return body;
    const std::size_t fill = spec.width - len;
    // Tested before the zero flag, so "-" wins when both are given: "%-05d" of 42 gives "42" and
    // three blanks.
    if (spec.left) return body + std::string(fill, ' ');
    if (spec.zero && numeric) {
        // The bool becomes an index of 0 or 1, which puts the zeros behind a sign: "-5" at width 5
        // becomes "-0005", not "000-5".
        const std::size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ');
        body.insert(sign, fill, '0');
        return body;
    }
    return std::string(fill, ' ') + body;
}

// Expects digits without a sign of their own. A minus comes before both flags, and "+" wins over
// the blank when both are set.
std::string with_sign(std::string digits, bool negative, const Spec& spec) {
    if (negative) return "-" + digits;
    if (spec.plus) return "+" + digits;
    if (spec.space) return " " + digits;
    return digits;
}

std::string format_integer(const Arg::Value& value, const Spec& spec) {
    std::string digits;
    bool negative = false;
    if (const auto* n = std::get_if<long long>(&value)) {
        negative = *n < 0;
        // Through unsigned so that the most negative value has a magnitude too.
        const unsigned long long magnitude =
            negative ? 0ULL - static_cast<unsigned long long>(*n) : static_cast<unsigned long long>(*n);
        digits = std::to_string(magnitude);
    } else if (const auto* u = std::get_if<unsigned long long>(&value)) {
        digits = std::to_string(*u);
    } else if (const auto* b = std::get_if<bool>(&value)) {
        digits = *b ? "1" : "0";
    } else if (const auto* x = std::get_if<double>(&value)) {
        // The non-finite values are refused first, since fixed would otherwise return "nan" or
        // "inf" as if they were digits.
        if (std::isnan(*x)) throw InvalidValue("cannot convert float NaN to integer");
        if (std::isinf(*x)) throw InvalidValue("cannot convert float infinity to integer");
        const double whole = std::trunc(*x);
        // The sign is taken after truncation, so -0.5 becomes -0.0, is not below zero and prints
        // as "0".
        negative = whole < 0;
        // The digits are written from the double itself rather than through a 64-bit integer, so
        // 1e20 prints as 100000000000000000000 instead of failing.
        digits = fixed(std::fabs(whole), 0);
    } else {
        throw InvalidValue(std::string("%") + spec.conversion +
                           " format: a real number is required, not " + type_name(value));
    }
    return pad(with_sign(std::move(digits), negative, spec), spec, true);
}

std::string format_float(const Arg::Value& value, const Spec& spec) {
    double x;
    if (const auto* d = std::get_if<double>(&value)) {
        x = *d;
    } else if (const auto* n = std::get_if<long long>(&value)) {
        // Integers beyond 2^53 may be rounded to the nearest double here, and the digits printed
        // are those of that double.
        x = static_cast<double>(*n);
    } else if (const auto* u = std::get_if<unsigned long long>(&value)) {
        x = static_cast<double>(*u);
    } else if (const auto* b = std::get_if<bool>(&value)) {
        x = *b ? 1.0 : 0.0;
    } else {
        throw InvalidValue(std::string("must be real number, not ") + type_name(value));
    }
    // signbit also catches negative zero, so "%.1f" of -0.0 gives "-0.0". A NaN may carry a sign
    // bit too, but is not shown with a minus.
    const bool negative = std::signbit(x) && !std::isnan(x);
    // Non-finite values take the same sign and padding path, where the precision has no part.
    if (!std::isfinite(x)) return pad(with_sign(std::isnan(x) ? "nan" : "inf", negative, spec), spec, true);
    return pad(with_sign(fixed(std::fabs(x), spec.precision.value_or(6)), negative, spec), spec, true);
}

std::string truncate(std::string text, const std::optional<int>& precision) {
    if (!precision) return text;
    std::size_t pos = 0;
    // Precision on %s and %r counts code points. Stepping with next_code_point finds the byte
    // where the cut belongs, so a multi-byte character is kept whole or dropped whole.
    for (int count = 0; count < *precision && pos < text.size(); ++count) next_code_point(text, pos);
    text.resize(pos);
    return text;
}

}  // namespace

std::string format(std::string_view fmt, std::initializer_list<Arg> args) {
    std::string out;
    // The 16 bytes for each argument are only a first guess at the size; the string grows when
    // that is too little.
    out.reserve(fmt.size() + 16 * args.size());
    auto next_arg = args.begin();
    std::size_t pos = 0;
    while (pos < fmt.size()) {
        const std::size_t percent = fmt.find('%', pos);
        // Copies the text up to the next percent sign. With none left, the count is npos and
        // substr takes the whole rest.
        out += fmt.substr(pos, percent == std::string_view::npos ? percent : percent - pos);
        if (percent == std::string_view::npos) break;
        pos = percent + 1;

        Spec spec;
        // Flags may come in any order and be repeated; "#" is accepted and changes nothing. A
        // leading 0 is taken here, so "%05d" sets the zero flag and leaves 5 as the width.
        for (; pos < fmt.size(); ++pos) {
            const char flag = fmt[pos];
            if (flag == '-') spec.left = true;
            else if (flag == '0') spec.zero = true;
            else if (flag == '+') spec.plus = true;
            else if (flag == ' ') spec.space = true;
            else if (flag != '#') break;
        }
        while (pos < fmt.size() && is_ascii_digit(fmt[pos])) spec.width = spec.width * 10 + (fmt[pos++] - '0');
        if (pos < fmt.size() && fmt[pos] == '.') {
            int precision = 0;
            for (++pos; pos < fmt.size() && is_ascii_digit(fmt[pos]); ++pos) precision = precision * 10 + (fmt[pos] - '0');
            spec.precision = precision;
        }
        while (pos < fmt.size() && (fmt[pos] == 'l' || fmt[pos] == 'h' || fmt[pos] == 'L')) ++pos;
        // The template ended inside a conversion, as in "100%" or "%5". This must be tested before
        // the character at `pos` is read.
        if (pos >= fmt.size()) throw InvalidValue("incomplete format");
        if (fmt[pos] == '(') throw InvalidValue("format requires a mapping");
        spec.conversion = fmt[pos++];
        // Handled before an argument is fetched, because a percent sign uses none. Width and flags
        // in front of it have no effect.
        if (spec.conversion == '%') {
            out += '%';
            continue;
        }
        if (std::string_view("srdiuf").find(spec.conversion) == std::string_view::npos) {
            constexpr char kHex[] = "0123456789abcdef";
            const auto code = static_cast<unsigned char>(spec.conversion);
            const std::string hex = {kHex[code >> 4], kHex[code & 0xF]};
            // `pos` has already moved past the character, so the index reported is one less: "%y"
            // names 'y' (0x79) at index 1.
            throw InvalidValue(std::string("unsupported format character '") + spec.conversion + "' (0x" +
                               hex + ") at index " + std::to_string(pos - 1));
        }
        if (next_arg == args.end()) throw InvalidValue("not enough arguments for format string");
        const Arg& arg = *next_arg++;
        switch (spec.conversion) {
            case 's':
                // The text is cut first and padded afterwards, so "%5.2s" of "abc" gives three
                // blanks and "ab".
                out += pad(truncate(str(arg), spec.precision), spec, false);
                break;
            case 'r':
                out += pad(truncate(repr(arg), spec.precision), spec, false);
                break;
            case 'f':
                out += format_float(arg.value(), spec);
                break;
            // The check above leaves d, i and u for this branch, and all three are written alike.
            default:
                out += format_integer(arg.value(), spec);
                break;
        }
    }
    // Can be decided only after the whole template is read, since the conversions are not counted
    // beforehand.
    if (next_arg != args.end()) {
        throw InvalidValue("not all arguments converted during string formatting");
    }
    return out;
}

}  // namespace zembrel::pyfmt
