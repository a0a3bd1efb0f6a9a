// A command-line parsing engine that behaves like Python's argparse: the same matching rules
// (unique prefixes of long options, "--opt=value", bundled short flags, negative numbers as
// values, positionals matched greedily between options), the same subcommand handling, the same
// help and usage layout, and the same error texts and exit statuses.
//
// A grammar is built once with Parser::add_argument and Parser::add_subparsers, then
// parse_args turns a command line into a Namespace. Help and usage errors end the parse with an
// ExitRequest (status 0 after "-h", 2 after a usage error) once their text is written.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zembrel::argparse {

// One parsed value: none, a flag, a whole number, a floating-point number or a text.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

// What an argument does when it is met.
enum class Action {
    store,         // keep the (converted) value
    store_true,    // true; false by default
    store_false,   // false; true by default
    help,          // print this parser's help and end with status 0
    version,       // print `const_value` (a text) as one line and end with status 0
};

// How a value is converted: Python's str, int and float; `positive_integer` is an int of 1 or
// more, refused as int refuses what is no number ("invalid int value: '0'"): the grammar's
// messages name only the types int and float.
enum class Type { text, integer, real, positive_integer };

// How many words an argument takes: one (the default) or "?" (none or one; an option met
// without its value holds none).
struct Nargs {
    enum Kind { single, optional };
    Kind kind = single;
};

// One argument. `names` are option strings ("-v", "--verbose") or the single name of a
// positional ("role"). Everything left empty is derived the way Python derives it.
struct Argument {
    std::vector<std::string> names;
    Action action = Action::store;
    std::string dest = {};                             // default: first long name, "-" -> "_"
    Type type = Type::text;
    Nargs nargs = {};
    std::optional<std::vector<std::string>> choices = {};  // texts the value must equal
    bool required = false;                             // options only; positionals derive it
    std::optional<Value> default_value = {};           // default: none (false/true for flags)
    Value const_value = {};                            // the text a version action prints
    std::string help = {};                             // shown as written (no %-expansion)
    bool hidden = false;                               // parsed, but left out of help and usage
    std::string metavar = {};                          // default: DEST for options, dest otherwise
};

// The parsed values: one entry per destination, in the order they were first set.
class Namespace {
public:
    bool contains(std::string_view dest) const;
    // The value of `dest`; throws std::out_of_range when the grammar has no such destination.
    const Value& get(std::string_view dest) const;
    void set(std::string_view dest, Value value);
    const std::vector<std::pair<std::string, Value>>& items() const { return items_; }

    // Typed reads. Each throws std::logic_error when the value has another type, which is a
    // fault of the grammar, not of the command line.
    bool is_none(std::string_view dest) const;
    bool flag(std::string_view dest) const;
    std::int64_t integer(std::string_view dest) const;
    double number(std::string_view dest) const;  // a real, or a whole number as a real
    const std::string& text(std::string_view dest) const;
    std::optional<std::string> optional_text(std::string_view dest) const;  // none stays none
    std::optional<std::int64_t> optional_integer(std::string_view dest) const;

    bool operator==(const Namespace&) const = default;

private:
    std::vector<std::pair<std::string, Value>> items_;
};

// Where help and errors go, and how wide they are laid out.
struct Output {
    std::ostream* out = nullptr;      // help; default std::cout
    std::ostream* err = nullptr;      // usage errors; default std::cerr
    std::optional<int> columns = {};  // default: $COLUMNS, else the terminal's width, else 80
};

struct ParserOptions {
    std::string prog;
    std::string description = {};
    bool add_help = true;     // the "-h", "--help" option
    bool allow_abbrev = true; // long options may be shortened to a unique prefix
};

struct SubparsersOptions {
    std::string dest = {};     // where the chosen name is recorded; empty: not recorded
    bool required = false;
    std::string help = {};
    std::string metavar = {};  // default: the names in braces
};

// A subcommand. Without `help` it is not listed in its parent's help (but still accepted).
struct CommandOptions {
    std::optional<std::string> help = {};
    std::string description = {};
    bool add_help = true;
    bool allow_abbrev = true;
};

struct ParseResult {
    Namespace values;
    std::vector<std::string> extras;  // the words no level recognised
};

class Subparsers;

class Parser {
public:
    explicit Parser(ParserOptions options);
    ~Parser();
    Parser(Parser&&) noexcept;
    Parser& operator=(Parser&&) noexcept;

    // Adds an argument. Throws std::logic_error for a malformed one (no names, a name that is
    // already taken, a positional marked required or taking no value).
    Parser& add_argument(Argument argument);

    // Adds the one collection of subcommands of this parser, as a positional standing where it
    // is added. Throws std::logic_error when called twice.
    Subparsers& add_subparsers(SubparsersOptions options = {});

    // Parses `args` (the words after the program name). Help ends with ExitRequest{0} after
    // writing it to output.out; a usage error with ExitRequest{2} after writing the usage and
    // "<prog>: error: <message>" to output.err. Words no level recognises are a usage error.
    Namespace parse_args(const std::vector<std::string>& args, const Output& output = {}) const;
    // As parse_args, but words no level recognises are handed back instead (how a subcommand's
    // words are parsed: its parent reports what no level recognised).
    ParseResult parse_known_args(const std::vector<std::string>& args, const Output& output = {}) const;

    // The usage line(s) and the whole help text, each ending in a line feed.
    std::string format_usage(std::optional<int> columns = {}) const;
    std::string format_help(std::optional<int> columns = {}) const;

    const std::string& prog() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class Subparsers {
public:
    // Adds the subcommand `name`; its program name is the parent's followed by `name`. The
    // parser returned stays owned by this collection. Throws std::logic_error for a taken name.
    Parser& add_parser(const std::string& name, CommandOptions options = {});

    struct Impl;
    explicit Subparsers(std::unique_ptr<Impl> impl);
    ~Subparsers();

private:
    std::unique_ptr<Impl> impl_;
};

// The layout width Python's argparse would use: $COLUMNS when it is a positive number, else the
// width of the terminal on standard output, else 80.
int terminal_columns();

}  // namespace zembrel::argparse
