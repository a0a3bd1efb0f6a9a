/*
 * Converts parsed JSON values to integers, reals and text by the rules of Python's int(), float(),
 * str() and repr(), and words its errors the same way. The conversions branch on the stored JSON
 * type and leave text parsing, quoting and float formatting to pyfmt. py_str and py_repr share one
 * recursive writer and differ only in how it treats the outermost text. No state is kept between
 * calls, so they may come in any order.
 */
#include "zembrel/support/json_values.hpp"

#include <nlohmann/json.hpp>
#include <cmath>
#include <limits>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::json_values {

bool is_empty(const Json& value) { return !pyfmt::truthy_json(value); }

std::string type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return "str";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_float: return "float";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        // Null lands here, as would the library's binary and discarded kinds.
        default: return "NoneType";
    }
}

long long to_integer(const Json& value) {
    // The library does not count a boolean as a number, so without this branch true would fall
    // through to the WrongType at the end.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Must come before the is_number_integer test, which is true for unsigned values too. There
    // 9223372036854775808 would be cast to a negative number instead of being refused as one above
    // the long long maximum.
    if (value.is_number_unsigned()) {
        const auto n = value.get<unsigned long long>();
        if (n > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            throw InvalidValue("integer out of range: " + std::to_string(n));
        }
        return static_cast<long long>(n);
    }
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double x = value.get<double>();
        // NaN and infinity are refused here with a message each, so trunc_to_int gets finite
        // values only.
        if (std::isnan(x)) throw InvalidValue("cannot convert float NaN to integer");
        if (std::isinf(x)) throw InvalidValue("cannot convert float infinity to integer");
        return pyfmt::trunc_to_int(x);
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (const auto n = pyfmt::parse_int(text)) return *n;
        throw InvalidValue("invalid literal for int() with base 10: " + pyfmt::repr(text));
    }
    throw WrongType("int() argument must be a string, a bytes-like object or a real number, not '" +
                    type_name(value) + "'");
}

double to_real(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    // Covers signed, unsigned and float alike. Integers beyond 2^53 may lose their last digits:
    // 9007199254740993 becomes 9007199254740992.
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (const auto x = pyfmt::parse_float(text)) return *x;
        throw InvalidValue("could not convert string to float: " + pyfmt::repr(text));
    }
    throw WrongType("float() argument must be a string or a real number, not '" + type_name(value) + "'");
}

namespace {

// quote_text governs this level only. Nested calls pass true, so py_str gives a for "a" but ['a']
// for ["a"]. The recursion goes as deep as the value is nested.
std::string written(const Json& value, bool quote_text) {
    switch (value.type()) {
        case Json::value_t::string:
            return quote_text ? pyfmt::repr(value.get_ref<const std::string&>()) : value.get<std::string>();
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_float: return pyfmt::float_repr(value.get<double>());
        case Json::value_t::number_integer: return std::to_string(value.get<long long>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<unsigned long long>());
        case Json::value_t::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + written(value[i], true);
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            // An ordered_json object iterates in insertion order, so the text keeps the order of
            // the members. Keys are quoted whatever quote_text says: {"a": null} becomes {'a':
            // None}.
            for (const auto& [key, member] : value.items()) {
                out += (first ? "" : ", ") + pyfmt::repr(key) + ": " + written(member, true);
                first = false;
            }
            return out + "}";
        }
        default: return "None";
    }
}

}  // namespace

std::string py_str(const Json& value) { return written(value, false); }
std::string py_repr(const Json& value) { return written(value, true); }

}  // namespace zembrel::json_values
