// Round-trip editing of TOML text. A Document is the file's text plus its parse; every edit
// splices the text at the source positions the parser reports for the entry concerned, so every
// byte outside the edited entry stays as the user wrote it (comments, blank lines, key order,
// quoting, alignment). After each edit the text is parsed again, and an edit whose result would
// not parse, or would not hold the value written, is refused rather than written.
//
// Tables are edited where they are defined: a `[header]` section, a dotted-key group
// (`tmux.viewer = ...`), or an inline table (`{ ... }`). New tables get a `[header]` section of
// their own when their parent is a header table (or the root), and stay dotted or inline when
// their parent is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "zembrel/support/errors.hpp"

namespace zembrel::toml_edit {

// The TOML text does not parse (also: it is not valid UTF-8). `what()` is the parser's
// description followed by " (at line L, column C)".
class SyntaxError : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

// An edit that would destroy data or that cannot be placed: the key names a whole table, or a
// segment on its way holds a value that is not a table. `what()` says which, without the key.
class ShapeError : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

// Parses `text` (LF or CRLF line ends). `source` names the text in the parser's messages only.
// Throws SyntaxError.
toml::table parse(std::string_view text, std::string_view source = {});

using Path = std::vector<std::string>;

// ShapeError's text for a key that names a whole table.
inline constexpr std::string_view NAMES_A_TABLE = "it names a whole table; set one of its keys instead";

// `key` written as a TOML key: bare when it is made of A-Z a-z 0-9 _ -, else a basic string.
std::string render_key(std::string_view key);
// The keys of `path` joined by ".".
std::string render_path(const Path& path);
// `value` as a TOML basic string: quotes, backslashes and control characters escaped.
std::string render_string(std::string_view value);
// An array of basic strings on one line: ["a", "b"].
std::string render_string_array(const std::vector<std::string>& values);

// One key and its value, the value already written as TOML (render_string, ...).
using Entry = std::pair<std::string, std::string>;

class Document {
public:
    // Parses `text`; throws SyntaxError.
    explicit Document(std::string text);

    const std::string& text() const { return text_; }
    const toml::table& table() const { return table_; }

    // Sets the value at `path` (non-empty) to `value_toml`. An existing value is replaced in
    // place; a missing key is added to its table; missing tables on the way are created. Throws
    // ShapeError when the path names a table (or an array of tables) or runs through a value
    // that is not a table.
    void set(const Path& path, std::string_view value_toml);

    // Adds the table `path`, which must not exist, holding `entries` in order. Missing tables on
    // the way are created. Throws ShapeError as `set` does, or when `path` exists.
    void add_table(const Path& path, const std::vector<Entry>& entries);

    // Removes the key `path` with everything under it (its line(s), its `[header]` sections, or
    // its place in an inline table). Returns false when there is nothing at `path`; throws
    // ShapeError when the key cannot be taken out in place.
    bool remove(const Path& path);

    // Every edit either does what it says and returns, or throws and leaves the text and the
    // parse exactly as they were. A leading byte-order mark is kept and never splits a line-1
    // table header from its table.

private:
    struct Index;

    // remove() of a key that is there; may leave it standing, which remove() checks.
    void remove_present(const Path& path, const toml::node& found);

    // Replaces [begin, end) by `with`, parses the result and makes it the document.
    void splice(std::size_t begin, std::size_t end, std::string_view with);

    std::string text_;
    toml::table table_;
};

}  // namespace zembrel::toml_edit
