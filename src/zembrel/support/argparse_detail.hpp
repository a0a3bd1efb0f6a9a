// The insides of the argparse engine, shared by its parsing and its help formatting. Not for
// use outside argparse*.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zembrel/support/argparse.hpp"

namespace zembrel::argparse {

// How many words an action takes, including the kinds only the engine itself creates: none
// (flags) and "a subcommand name and everything after it".
enum class Arity { zero, single, optional, parser };

// One argument as the parser holds it: every default resolved.
struct ActionDef {
    std::vector<std::string> option_strings;  // empty for a positional
    std::string dest;
    bool records = true;  // false: the action never writes the namespace (help; an unnamed subcommand)
    Action action = Action::store;
    Type type = Type::text;
    Arity arity = Arity::single;
    std::optional<std::vector<std::string>> choices;
    bool required = false;
    Value default_value;
    Value const_value;
    std::string help;
    bool hidden = false;
    std::string metavar;
    Subparsers::Impl* subcommands = nullptr;  // set for the subcommand positional
};

struct Parser::Impl {
    ParserOptions options;
    std::vector<ActionDef> actions;
    // Every option string with the index of its action, in the order they were added: prefix
    // matches and ambiguity messages list them in that order.
    std::vector<std::pair<std::string, std::size_t>> option_strings;
    bool has_negative_number_optionals = false;
    std::unique_ptr<Subparsers> subparsers;

    const ActionDef* find_option(std::string_view option_string) const;
};

struct Subparsers::Impl {
    std::string prog_prefix;
    std::vector<std::pair<std::string, std::unique_ptr<Parser>>> parsers;  // in the order added
    std::vector<std::pair<std::string, std::string>> listed;               // name and help text

    const Parser* find(std::string_view name) const;
    std::vector<std::string> names() const;
};

// The parts with `separator` between them, as str.join does.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The choices an action offers: its own, or the names of its subcommands.
std::optional<std::vector<std::string>> choices_of(const ActionDef& action);

// "-f/--follow" for an option, the metavar or destination for a positional, "{a,b}" for an
// unnamed subcommand positional.
std::string action_name(const ActionDef& action);

// The layout width for `columns` (given, or the terminal's) as Python's formatter takes it.
int layout_width(std::optional<int> columns);

// "usage: ..." with its line feed, laid out for `width`.
std::string format_usage_text(const Parser::Impl& parser, int width);
// The whole help text, laid out for `width`.
std::string format_help_text(const Parser::Impl& parser, int width);
// The usage of `actions` after `prog` without the "usage: " prefix, on one line: what a
// subcommand's program name starts with.
std::string prog_with_positionals(const std::string& prog, const std::vector<ActionDef>& actions);

}  // namespace zembrel::argparse
