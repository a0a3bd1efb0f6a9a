// Reading TOML into a JSON tree that keeps the document's order. toml++ hands tables back sorted
// by key; where the order of a file matters (templates, the model manifest) readers use this.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "zembrel/support/errors.hpp"

namespace zembrel::toml_doc {

// A syntax error of the TOML text (also invalid UTF-8). `what()` is the parser's description
// followed by " (at line L, column C)". It is an invalid value, as a decode error is.
class SyntaxError : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

// Parses `text` into objects (tables, inline tables), arrays, strings, integers, floats and
// booleans; keys keep the order in which they first appear in the text. Dates and times become
// their TOML text. `source` names the text in error messages only. Throws SyntaxError.
nlohmann::ordered_json parse(std::string_view text, std::string_view source = {});

}  // namespace zembrel::toml_doc
