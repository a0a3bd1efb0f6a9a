// Reading values out of parsed JSON (or TOML turned JSON) the way the tool's texts expect: truth,
// conversion to an integer or a real as int() and float() do it, and str()/repr() of a value.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zembrel::json_values {

using Json = nlohmann::ordered_json;

// Empty: null, false, 0, 0.0, "", [] or {}.
bool is_empty(const Json& value);

// int(): an integer unchanged, a float truncated toward zero, true 1 and false 0, text holding a
// decimal integer (blanks around allowed). Throws InvalidValue for other text ("invalid literal
// for int() with base 10: 'x'") and for a non-finite or out-of-range float; WrongType for null,
// arrays and objects.
long long to_integer(const Json& value);

// float(): a number as a real, true 1.0 and false 0.0, text spelling a decimal real number.
// Throws InvalidValue for other text ("could not convert string to float: 'x'"); WrongType for
// null, arrays and objects.
double to_real(const Json& value);

// The type's name as the messages show it: "str", "int", "float", "bool", "NoneType", "list", "dict".
std::string type_name(const Json& value);

// str() of a value: text as it is, None, True/False, integers in decimal, floats in their shortest
// form ("2.0"), lists and objects as their repr.
std::string py_str(const Json& value);

// repr() of a value: as py_str, except that text is quoted ('x') at every level.
std::string py_repr(const Json& value);

}  // namespace zembrel::json_values
