// How the configuration layer reads its TOML files: parse errors with the file named, lookups
// where a missing (or non-table) level counts as empty, and the value rules the settings follow
// (truth value, whole-number conversion, a value's text form).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace zembrel::config {

// Parses `text` read from `path`. Throws InvalidValue "Invalid TOML in '<path>': <message>" for
// text that is not TOML or not UTF-8.
toml::table parse_toml(std::string_view text, const std::string& path);

// The parsed file; none when it does not exist. Throws as parse_toml, and OsError when the file
// cannot be read. Within a SettingsSnapshot, an unchanged file gives its first reading.
std::optional<toml::table> read_toml(const std::string& path);

// The parsed templates.toml (`path`, none: user_templates_path()) for readers that only look
// values up; an empty table when the file does not exist. Throws InvalidValue "Invalid TOML in
// '<path>': ..." and OsError.
toml::table _load_templates_dict(const std::optional<std::string>& path = {});

// The table reached through `keys`; nullptr when a level is missing or holds something else.
const toml::table* table_at(const toml::table* table, std::initializer_list<std::string_view> keys);
// The value of `key`; nullptr when `table` is null or lacks the key.
const toml::node* value_at(const toml::table* table, std::string_view key);
// The text of a string node; nullptr for any other node (or null).
const std::string* text_of(const toml::node* node);

// False for false, zero, the empty text, an empty array and an empty table; true otherwise.
bool truthy(const toml::node& node);

// A whole number: an integer as it is, a float truncated toward zero (not infinity or NaN),
// true and false as 1 and 0, a text holding a base-10 integer (blanks around, "_" between
// digits); none for anything else.
std::optional<long long> to_int(const toml::node& node);

// The value as text the way messages show it: a text as it is, True/False, numbers in their
// usual form, arrays and tables with their elements quoted.
std::string value_str(const toml::node& node);

// The entries of `table` in the order they stand in the file (the parser keeps them sorted).
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& table);

}  // namespace zembrel::config
