/*
 * Turns a list of words into named values according to declared arguments, with nested
 * subcommands. Declarations come first: add_argument and add_subparsers check and store them, and
 * misuse there is a std::logic_error. parse_known_args then fills a Namespace with defaults and
 * gives it to a Parse object, which classifies the words into a pattern of one character per word
 * and consumes it from left to right. A UsageError is caught at the level that threw it, printed
 * with that level's usage and turned into ExitRequest 2; help and version leave through
 * ExitRequest 0.
 */
#include "zembrel/support/argparse.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "zembrel/support/argparse_detail.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"
#include "zembrel/support/terminal_text.hpp"

namespace zembrel::argparse {

namespace {

// A usage error met while parsing; the parser of the level concerned reports it.
struct UsageError {
    // Raw text, which may hold the user's words unchanged; report_usage_error escapes it when
    // printing.
    std::string message;
};

// A usage error about one argument: "argument <name>: <message>".
UsageError argument_error(const ActionDef& action, const std::string& message) {
    const std::string name = action_name(action);
    return {name.empty() ? message : "argument " + name + ": " + message};
}

std::string repr(std::string_view text) { return pyfmt::repr(text); }

// Arguments that look like negative numbers ("-5", "-.5", digits of any script) are values, not
// options.
bool looks_negative_number(std::string_view text) {
    // A lone "-" is too short to be a number.
    if (text.size() < 2 || text.front() != '-') return false;
    std::u32string body = pyfmt::decode_utf8(text.substr(1));
    if (!body.empty() && body.back() == U'\n') body.pop_back();  // "$" also matches before a final line feed
    const auto is_digit = [](char32_t c) { return pyfmt::decimal_value(c) >= 0; };
    const auto dot = body.find(U'.');
    if (dot == std::u32string::npos) return !body.empty() && std::all_of(body.begin(), body.end(), is_digit);
    // At least one digit must follow the dot, but none need precede it, as all_of is true for an
    // empty range: "-.5" passes and "-5." fails. A second dot is no digit, so "-1.2.3" fails as
    // well.
    return dot + 1 < body.size() && std::all_of(body.begin(), body.begin() + static_cast<long>(dot), is_digit) &&
           std::all_of(body.begin() + static_cast<long>(dot) + 1, body.end(), is_digit);
}

// Whether a run of the argument pattern ("A" a value, "O" an option, "-" the "--" marker) is
// what `action` takes as a positional.
bool pattern_fits(const ActionDef& action, std::string_view run) {
    // A "-" marker counts neither as a value nor as an option, so the run "-A" still fits a single
    // positional; get_values drops the marker afterwards.
    const auto values = static_cast<int>(std::count(run.begin(), run.end(), 'A'));
    const bool no_options = run.find('O') == std::string_view::npos;
    switch (action.arity) {
        case Arity::zero: return values == 0 && no_options;
        case Arity::single: return values == 1 && no_options;
        case Arity::optional: return values <= 1 && no_options;
        case Arity::parser: {
            // Markers aside, the run must begin with a value, the subcommand's name. Options may
            // follow it, because they belong to the subcommand.
            const auto first = run.find_first_not_of('-');
            return first != std::string_view::npos && run[first] == 'A';
        }
    }
    return false;
}

// How many of the pattern's leading positions each of `actions` takes, trying the longest
// share for the earliest action first, like a greedy regular expression; none when they do
// not all fit.
bool match_positionals(const std::vector<const ActionDef*>& actions, std::size_t index, std::string_view pattern,
                       std::vector<std::size_t>& counts) {
    if (index == actions.size()) return true;
    // Counts down from the whole pattern to 0; starting one above and decrementing in the test
    // keeps the unsigned counter from wrapping. For a single and an optional positional on "AA",
    // the first fails with 2 words and fits with 1, the second takes the other, and `counts` is
    // {1, 1}.
    for (std::size_t take = pattern.size() + 1; take-- > 0;) {
        if (!pattern_fits(*actions[index], pattern.substr(0, take))) continue;
        counts.push_back(take);
        if (match_positionals(actions, index + 1, pattern.substr(take), counts)) return true;
        // Undoes the share before a shorter one is tried, so `counts` holds just the current
        // attempt.
        counts.pop_back();
    }
    return false;
}

// How one word was read as an option. `option_string` is the full declared name even when the word
// was an abbreviation. `explicit_arg` separates "--name=", which holds an empty value, from
// "--name", which holds none.
struct OptionMatch {
    const ActionDef* action = nullptr;  // none: looks like an option this parser does not have
    std::string option_string;
    std::optional<std::string> explicit_arg;
};

// The state of one parse at one parser level. The parser, output and values are held by reference
// and must outlive it. The members fill up during run and are not cleared, so an object serves a
// single run.
class Parse {
public:
    Parse(const Parser::Impl& parser, const Output& output, Namespace& values)
        : parser_(parser), output_(output), values_(values) {}

    // The words this level did not recognise (its own first, then those of its subcommand).
    std::vector<std::string> run(const std::vector<std::string>& args);

private:
    std::optional<OptionMatch> parse_optional(const std::string& arg) const;
    std::vector<OptionMatch> option_tuples(const std::string& arg) const;
    std::size_t match_option(const ActionDef& action, std::string_view pattern) const;
    std::size_t consume_optional(std::size_t start);
    std::size_t consume_positionals(std::size_t start);
    void take_action(const ActionDef& action, std::vector<std::string> args, const std::string& option_string = {});
    Value get_values(const ActionDef& action, std::vector<std::string> args) const;
    Value get_value(const ActionDef& action, const std::string& text) const;
    void check_value(const ActionDef& action, const Value& value) const;
    void call_subcommand(const ActionDef& action, const std::vector<std::string>& words);

    const Parser::Impl& parser_;
    const Output& output_;
    Namespace& values_;
    std::vector<std::string> args_;
    // One character per word of `args_`, so a position in one is a position in the other.
    std::string pattern_;
    // Keyed by word position; the ordering lets run look up the next option and the last one.
    std::map<std::size_t, OptionMatch> option_indices_;
    // Identifies definitions by address, so the parser must not gain arguments while it parses.
    std::set<const ActionDef*> seen_;
    // The positionals still to be filled, in order of declaration and used up from the front.
    std::vector<const ActionDef*> positionals_;
    std::vector<std::string> extras_;
    // Kept apart until the end, because this level can still meet unknown words after a subcommand
    // has been parsed.
    std::vector<std::string> subcommand_extras_;
};

// The declared options that `arg` may abbreviate or carry a glued value for. parse_optional calls
// it after its exact lookups have failed and for words of at least two characters, which the
// substr calls below rely on.
std::vector<OptionMatch> Parse::option_tuples(const std::string& arg) const {
    std::vector<OptionMatch> result;
    const auto action_at = [&](std::size_t index) { return &parser_.actions[index]; };
    if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
        // Turning abbreviations off affects double-dash words; the single-dash matching below
        // still runs.
        if (!parser_.options.allow_abbrev) return result;
        const auto eq = arg.find('=');
        // Without "=" the position is npos and the prefix is the whole word. "--verb=3" looks for
        // names starting with "--verb" and carries "3" along.
        const std::string prefix = arg.substr(0, eq);
        std::optional<std::string> explicit_arg;
        if (eq != std::string::npos) explicit_arg = arg.substr(eq + 1);
        for (const auto& [option, index] : parser_.option_strings) {
            if (option.rfind(prefix, 0) == 0) result.push_back({action_at(index), option, explicit_arg});
        }
        return result;
    }
    // A single dash: "-x" may carry its value glued on ("-xVALUE"); longer single-dash names
    // match by prefix but take their value separately.
    const std::string short_prefix = arg.substr(0, 2);
    const std::string short_explicit = arg.substr(2);
    for (const auto& [option, index] : parser_.option_strings) {
        // With "-n" declared, "-n5" matches it with the value "5"; with "-name" declared, "-nam"
        // matches that by prefix and without a value. If both are declared, "-nam" matches both
        // and is ambiguous.
        if (option == short_prefix) result.push_back({action_at(index), option, short_explicit});
        else if (option.rfind(arg, 0) == 0) result.push_back({action_at(index), option, std::nullopt});
    }
    return result;
}

// Decides whether a word is an option; none means it is a value. The order of the tests matters:
// exact names win over prefixes, and the tests for values apply when no declared option matched.
std::optional<OptionMatch> Parse::parse_optional(const std::string& arg) const {
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    if (const ActionDef* action = parser_.find_option(arg)) return OptionMatch{action, arg, std::nullopt};
    // A lone "-" is a value unless it was declared as an option.
    if (arg.size() == 1) return std::nullopt;
    // Tried before prefixes, so "--name=x" is not ambiguous when "--name-file" is declared too.
    if (const auto eq = arg.find('='); eq != std::string::npos) {
        const std::string option = arg.substr(0, eq);
        if (const ActionDef* action = parser_.find_option(option)) return OptionMatch{action, option, arg.substr(eq + 1)};
    }
    const std::vector<OptionMatch> matches = option_tuples(arg);
    // Thrown while the words are still being classified, before an action of this level has run.
    if (matches.size() > 1) {
        std::vector<std::string> names;
        for (const OptionMatch& match : matches) names.push_back(match.option_string);
        throw UsageError{"ambiguous option: " + arg + " could match " + join(names, ", ")};
    }
    if (matches.size() == 1) return matches.front();
    // Reached with no match, so "-5" passes as a value here. If the parser has an option that
    // itself looks like a negative number, the word counts as an unknown option instead.
    if (looks_negative_number(arg) && !parser_.has_negative_number_optionals) return std::nullopt;
    // A word with a blank in it, such as a quoted sentence starting with a dash, is taken as a
    // value.
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    // Still an option, but with no action; consume_optional puts it among the extras.
    return OptionMatch{nullptr, arg, std::nullopt};
}

// The number of values an option takes from the start of `pattern`.
std::size_t Parse::match_option(const ActionDef& action, std::string_view pattern) const {
    // The number of values directly at the front. For a pattern of values alone the search gives
    // npos, which min cuts down to the length.
    const std::size_t run = std::min(pattern.find_first_not_of('A'), pattern.size());
    switch (action.arity) {
        case Arity::zero: return 0;
        case Arity::single:
            // The "--" marker is no value, so "--name -- x" ends here when "--name" needs one.
            if (run < 1) throw argument_error(action, "expected one argument");
            return 1;
        case Arity::optional: return std::min<std::size_t>(run, 1);
        case Arity::parser:
            if (run < 1) throw argument_error(action, "expected A...");
            return pattern.size();
    }
    return 0;
}

// Handles the option word at `start` with its values and returns the position after them.
std::size_t Parse::consume_optional(std::size_t start) {
    // A copy, because the loop replaces it while it walks through bundled flags.
    OptionMatch match = option_indices_.at(start);
    // Actions are gathered first and run after the loop, so a bundle with an unknown letter fails
    // before its earlier flags have taken effect.
    std::vector<std::tuple<const ActionDef*, std::vector<std::string>, std::string>> actions;
    std::size_t stop = start + 1;
    while (true) {
        if (match.action == nullptr) {
            // Only the option word itself is set aside; the words after it are left for the
            // positionals.
            extras_.push_back(args_[start]);
            return start + 1;
        }
        if (match.explicit_arg) {
            // The glued value is put to the option as a pattern of one value: a flag takes 0 of
            // it, a single or optional one takes 1.
            const std::size_t count = match_option(*match.action, "A");
            const std::string& explicit_arg = *match.explicit_arg;
            // A double-dash flag is no bundle, so "--flag=x" falls through to the error below.
            if (count == 0 && match.option_string[1] != '-' && !explicit_arg.empty()) {
                // Bundled single-dash flags: "-vf" is "-v" then "-f".
                actions.emplace_back(match.action, std::vector<std::string>{}, match.option_string);
                const std::string option = std::string(1, match.option_string[0]) + explicit_arg[0];
                const ActionDef* next = parser_.find_option(option);
                if (next == nullptr) throw argument_error(*match.action, "ignored explicit argument " + repr(explicit_arg));
                std::optional<std::string> rest;
                // Taken before `match` is replaced, since `explicit_arg` refers into it. For
                // "-vn5" the flag "-v" is queued, `option` becomes "-n" and `rest` "5", which the
                // next round takes as the value of "-n".
                if (explicit_arg.size() > 1) rest = explicit_arg.substr(1);
                match = OptionMatch{next, option, rest};
                continue;
            }
            if (count == 1) {
                stop = start + 1;
                actions.emplace_back(match.action, std::vector<std::string>{explicit_arg}, match.option_string);
                break;
            }
            throw argument_error(*match.action, "ignored explicit argument " + repr(explicit_arg));
        }
        const std::size_t first = start + 1;
        // `first` may equal the pattern's length when the option is the last word; substr then
        // gives an empty view.
        const std::size_t count = match_option(*match.action, std::string_view(pattern_).substr(first));
        stop = first + count;
        actions.emplace_back(match.action, std::vector<std::string>(args_.begin() + static_cast<long>(first),
                                                                    args_.begin() + static_cast<long>(stop)),
                             match.option_string);
        break;
    }
    for (auto& [action, args, option_string] : actions) take_action(*action, std::move(args), option_string);
    return stop;
}

// Gives words from `start` onward to as many waiting positionals as fit and returns the position
// after them. It returns `start` itself when no word was taken.
std::size_t Parse::consume_positionals(std::size_t start) {
    std::vector<std::size_t> counts;
    const std::string_view pattern = std::string_view(pattern_).substr(start);
    // Match as many positionals as possible: drop them from the end until the rest fit.
    for (std::size_t fitting = positionals_.size(); fitting > 0; --fitting) {
        // With two single positionals and the pattern "AOA", both do not fit because the option
        // stands between them; the first alone takes one word, and the second waits for a later
        // call.
        const std::vector<const ActionDef*> slice(positionals_.begin(), positionals_.begin() + static_cast<long>(fitting));
        counts.clear();
        if (match_positionals(slice, 0, pattern, counts)) break;
        counts.clear();
    }
    // One count per fitted positional, so the size of `counts` says how many leave the waiting
    // list. An optional positional fits an empty share and then leaves it with its default.
    const std::vector<const ActionDef*> taking(positionals_.begin(), positionals_.begin() + static_cast<long>(counts.size()));
    positionals_.erase(positionals_.begin(), positionals_.begin() + static_cast<long>(counts.size()));
    for (std::size_t i = 0; i < taking.size(); ++i) {
        std::vector<std::string> args(args_.begin() + static_cast<long>(start),
                                      args_.begin() + static_cast<long>(start + counts[i]));
        start += counts[i];
        take_action(*taking[i], std::move(args));
    }
    return start;
}

// Converts one word to the declared type. Text that does not convert is a usage error naming the
// argument.
Value Parse::get_value(const ActionDef& action, const std::string& text) const {
    switch (action.type) {
        case Type::text: return text;
        case Type::integer:
            if (const auto value = pyfmt::parse_int(text)) return std::int64_t{*value};
            throw argument_error(action, "invalid int value: " + repr(text));
        case Type::real:
            if (const auto value = pyfmt::parse_float(text)) return *value;
            throw argument_error(action, "invalid float value: " + repr(text));
        case Type::positive_integer:
            // Zero and negative numbers get the same message as text that is no number.
            if (const auto value = pyfmt::parse_int(text); value && *value >= 1) return std::int64_t{*value};
            throw argument_error(action, "invalid int value: " + repr(text));
    }
    return text;
}

// Accepts every value when the argument has no choices. For a subcommand the choices are the names
// of its parsers.
void Parse::check_value(const ActionDef& action, const Value& value) const {
    const auto choices = choices_of(action);
    if (!choices) return;
    const auto* text = std::get_if<std::string>(&value);
    if (text != nullptr && std::find(choices->begin(), choices->end(), *text) != choices->end()) return;
    std::vector<std::string> offered;
    for (const std::string& choice : *choices) offered.push_back(repr(choice));
    const std::string shown = text != nullptr ? repr(*text) : "None";
    throw argument_error(action, "invalid choice: " + shown + " (choose from " + join(offered, ", ") + ")");
}

// Yields the value to store for the words an action was given; with the arities that reach this
// point, at most one remains after the marker is removed.
Value Parse::get_values(const ActionDef& action, std::vector<std::string> args) const {
    // Removes the first marker alone, so for the words "-- --" the second one stays as the value.
    if (const auto marker = std::find(args.begin(), args.end(), "--"); marker != args.end()) args.erase(marker);
    if (args.empty()) {
        // An optional positional left out keeps its default; an option met without its value
        // holds none.
        if (!action.option_strings.empty()) return Value{};
        // A default given as text is converted and checked like a word from the command line, so
        // an unsuitable one is reported as a usage error.
        Value value = action.default_value;
        if (const auto* text = std::get_if<std::string>(&value)) {
            value = get_value(action, *text);
            check_value(action, value);
        }
        return value;
    }
    Value value = get_value(action, args.front());
    check_value(action, value);
    return value;
}

void Parse::take_action(const ActionDef& action, std::vector<std::string> args, const std::string& option_string) {
    (void)option_string;
    // Marked before the action runs; run uses this to find missing required arguments and defaults
    // still to be converted.
    seen_.insert(&action);
    if (action.subcommands != nullptr) {
        // The arity of a subcommand demands a value, so `args` is not empty here. Checking first
        // reports an unknown name with the list of choices.
        check_value(action, args.front());
        call_subcommand(action, args);
        return;
    }
    switch (action.action) {
        // Replaces what the destination held, so the last use of a repeated option wins.
        case Action::store: values_.set(action.dest, get_values(action, std::move(args))); return;
        case Action::store_true:
        // add_argument has set the constant to true or false, so both actions store it the same
        // way.
        case Action::store_false: values_.set(action.dest, action.const_value); return;
        case Action::help: {
            const int width = layout_width(output_.columns);
            std::ostream& out = output_.out != nullptr ? *output_.out : std::cout;
            out << format_help_text(parser_, width);
            out.flush();
            // Leaves at once: later words are not acted on and missing required arguments are not
            // reported.
            throw ExitRequest{0};
        }
        case Action::version: {
            std::ostream& out = output_.out != nullptr ? *output_.out : std::cout;
            // Cannot fail on the type, since add_argument refuses a version action without a text.
            out << std::get<std::string>(action.const_value) << '\n';
            out.flush();
            throw ExitRequest{0};
        }
    }
}

void Parse::call_subcommand(const ActionDef& action, const std::vector<std::string>& words) {
    const std::string& name = words.front();
    // Stored before the subcommand parses, so a value of the same destination from the subcommand
    // replaces it.
    if (action.records) values_.set(action.dest, name);
    const Parser* parser = action.subcommands->find(name);
    if (parser == nullptr) {
        throw argument_error(action, "unknown parser " + repr(name) + " (choices: " + join(action.subcommands->names(), ", ") + ")");
    }
    // The subcommand parses into a namespace of its own whose values, defaults included, then
    // replace those of this level.
    ParseResult result = parser->parse_known_args(std::vector<std::string>(words.begin() + 1, words.end()), output_);
    for (auto& [dest, value] : result.values.items()) values_.set(dest, value);
    subcommand_extras_.insert(subcommand_extras_.end(), result.extras.begin(), result.extras.end());
}

// Classifies all words, then consumes them, then deals with what was not given. An ambiguous
// option anywhere at this level is therefore reported before an earlier help option could print.
std::vector<std::string> Parse::run(const std::vector<std::string>& args) {
    args_ = args;
    // Classify every word first: "O" an option, "A" a value, "-" the "--" that ends options.
    for (std::size_t i = 0; i < args_.size(); ++i) {
        if (args_[i] == "--") {
            pattern_ += '-';
            // Everything after the marker is a value, even with a leading dash. Filling in the
            // rest here keeps the pattern as long as `args_`.
            pattern_.append(args_.size() - i - 1, 'A');
            break;
        }
        if (auto match = parse_optional(args_[i])) {
            option_indices_.emplace(i, std::move(*match));
            pattern_ += 'O';
        } else {
            pattern_ += 'A';
        }
    }
    for (const ActionDef& action : parser_.actions) {
        // A subcommand argument has no option strings, so it waits here among the positionals.
        if (action.option_strings.empty()) positionals_.push_back(&action);
    }

    // Alternate between positionals and options up to the last option.
    std::size_t start = 0;
    // One past the last option. Without options it is 0, the loop is skipped and the last
    // consume_positionals call gets all the words.
    const std::size_t last_option = option_indices_.empty() ? 0 : option_indices_.rbegin()->first + 1;
    while (start < last_option) {
        // The lookup finds an entry, because `start` is still before the end of the last option.
        const std::size_t next_option = option_indices_.lower_bound(start)->first;
        if (start != next_option) {
            const std::size_t end = consume_positionals(start);
            if (end > start) {
                // Back to the loop test, since a subcommand may have taken the remaining options
                // along with its words.
                start = end;
                continue;
            }
        }
        // Values that no positional takes become extras. With one single positional and the words
        // "a b -v", "a" is taken first; the next round takes nothing, so "b" goes to the extras
        // and parsing resumes at "-v".
        if (!option_indices_.contains(start)) {
            extras_.insert(extras_.end(), args_.begin() + static_cast<long>(start), args_.begin() + static_cast<long>(next_option));
            start = next_option;
        }
        start = consume_optional(start);
    }
    // Runs even when no words are left, so that waiting optional positionals still get their
    // default through take_action.
    const std::size_t stop = consume_positionals(start);
    extras_.insert(extras_.end(), args_.begin() + static_cast<long>(stop), args_.end());

    std::vector<std::string> missing;
    for (const ActionDef& action : parser_.actions) {
        if (seen_.contains(&action)) continue;
        if (action.required) {
            // Collected so that one message names all missing arguments of this level.
            missing.push_back(action_name(action));
            continue;
        }
        // A text default of a typed argument is converted only when it is used.
        const auto* text = std::get_if<std::string>(&action.default_value);
        // The value must still equal its default: another argument or a subcommand with the same
        // destination may have replaced it, and such a value is left alone.
        if (text != nullptr && action.records && action.type != Type::text && values_.contains(action.dest) &&
            values_.get(action.dest) == action.default_value) {
            values_.set(action.dest, get_value(action, *text));
        }
    }
    if (!missing.empty()) throw UsageError{"the following arguments are required: " + join(missing, ", ")};

    extras_.insert(extras_.end(), subcommand_extras_.begin(), subcommand_extras_.end());
    return extras_;
}

// Prints the usage and the message, then throws instead of returning. parse_known_args catches
// UsageError alone, so an exit request from a subcommand passes through the outer levels without a
// second report.
[[noreturn]] void report_usage_error(const Parser::Impl& parser, const Output& output, const std::string& message) {
    std::ostream& err = output.err != nullptr ? *output.err : std::cerr;
    err << format_usage_text(parser, layout_width(output.columns));
    // The message repeats arguments as they were given (an unrecognised one, an ambiguous
    // prefix): a control character among them would act on the terminal instead of showing.
    err << parser.options.prog << ": error: " << terminal_text::escaped(message) << "\n";
    err.flush();
    throw ExitRequest{2};
}

// `nargs` matters for storing actions alone; the others take no value. The parser arity is set by
// add_subparsers, not here.
Arity arity_of(const Argument& argument) {
    if (argument.action != Action::store) return Arity::zero;
    return argument.nargs.kind == Nargs::optional ? Arity::optional : Arity::single;
}

// For mistakes in declaring arguments. Being no UsageError, it is not turned into a usage message.
[[noreturn]] void refuse(const std::string& why) { throw std::logic_error("argparse: " + why); }

}  // namespace

// ---- Namespace ----

bool Namespace::contains(std::string_view dest) const {
    return std::any_of(items_.begin(), items_.end(), [&](const auto& item) { return item.first == dest; });
}

// Throws for an unknown destination. The reference points into the item list, so a later set can
// change the value behind it or, by adding an item, invalidate it.
const Value& Namespace::get(std::string_view dest) const {
    for (const auto& [name, value] : items_) {
        if (name == dest) return value;
    }
    throw std::out_of_range("argparse: no destination '" + std::string(dest) + "'");
}

// Replaces in place or appends, so a destination occurs once and keeps its original position.
void Namespace::set(std::string_view dest, Value value) {
    for (auto& [name, current] : items_) {
        if (name == dest) {
            current = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::string(dest), std::move(value));
}

namespace {

// The value must hold exactly the type asked for; none is a mismatch too, which is why the
// optional readers test for it first.
template <typename T>
const T& typed(const Namespace& values, std::string_view dest, const char* type) {
    const Value& value = values.get(dest);
    if (const auto* typed_value = std::get_if<T>(&value)) return *typed_value;
    throw std::logic_error("argparse: destination '" + std::string(dest) + "' does not hold " + type);
}

}  // namespace

bool Namespace::is_none(std::string_view dest) const { return std::holds_alternative<std::monostate>(get(dest)); }
bool Namespace::flag(std::string_view dest) const { return typed<bool>(*this, dest, "a flag"); }
std::int64_t Namespace::integer(std::string_view dest) const { return typed<std::int64_t>(*this, dest, "an integer"); }

double Namespace::number(std::string_view dest) const {
    // Whole numbers are accepted as well, so an integer default of 5 reads as 5.0.
    if (const auto* whole = std::get_if<std::int64_t>(&get(dest))) return static_cast<double>(*whole);
    return typed<double>(*this, dest, "a number");
}

const std::string& Namespace::text(std::string_view dest) const { return typed<std::string>(*this, dest, "a text"); }

std::optional<std::string> Namespace::optional_text(std::string_view dest) const {
    // Covers none alone; a value of another type still throws.
    if (is_none(dest)) return std::nullopt;
    return text(dest);
}

std::optional<std::int64_t> Namespace::optional_integer(std::string_view dest) const {
    if (is_none(dest)) return std::nullopt;
    return integer(dest);
}

// ---- shared helpers ----

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    return strings::join(parts, separator);
}

const ActionDef* Parser::Impl::find_option(std::string_view option_string) const {
    for (const auto& [option, index] : option_strings) {
        // Options refer to their action by index, which stays right as further actions are
        // appended.
        if (option == option_string) return &actions[index];
    }
    return nullptr;
}

const Parser* Subparsers::Impl::find(std::string_view name) const {
    for (const auto& [parser_name, parser] : parsers) {
        if (parser_name == name) return parser.get();
    }
    return nullptr;
}

std::vector<std::string> Subparsers::Impl::names() const {
    std::vector<std::string> result;
    for (const auto& entry : parsers) result.push_back(entry.first);
    return result;
}

std::optional<std::vector<std::string>> choices_of(const ActionDef& action) {
    // Built anew at each call, so commands added after add_subparsers are included.
    if (action.subcommands != nullptr) return action.subcommands->names();
    return action.choices;
}

// The name used in messages: options joined as in "-o/--out", else the metavar, else the
// destination. A subcommand argument without either is shown by its commands, as in "{run,stop}".
std::string action_name(const ActionDef& action) {
    if (!action.option_strings.empty()) return join(action.option_strings, "/");
    if (!action.metavar.empty()) return action.metavar;
    if (action.records) return action.dest;
    if (const auto choices = choices_of(action)) return "{" + join(*choices, ",") + "}";
    return "";
}

// ---- Parser ----

Parser::Parser(ParserOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.add_help) {
        // Declared like any other argument, so a later "-h" is refused as a conflict unless
        // `add_help` is off.
        add_argument({.names = {"-h", "--help"}, .action = Action::help, .help = "show this help message and exit"});
    }
}

// Defined here, where Impl is a complete type, as unique_ptr needs for deleting it.
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

const std::string& Parser::prog() const { return impl_->options.prog; }

// Checks a declaration, fills in its destination and default, and appends it. The parser is not
// changed until the checks have passed, so a refused argument leaves no trace.
Parser& Parser::add_argument(Argument argument) {
    if (argument.names.empty() || argument.names.front().empty()) refuse("an argument needs a name");
    // The first name decides the kind; the branches below hold the other names to it.
    const bool is_option = argument.names.front()[0] == '-';
    ActionDef action;
    action.action = argument.action;
    action.type = argument.type;
    action.arity = arity_of(argument);
    action.choices = std::move(argument.choices);
    action.required = argument.required;
    action.help = std::move(argument.help);
    action.hidden = argument.hidden;
    action.metavar = std::move(argument.metavar);

    if (action.choices && action.type != Type::text) refuse("choices apply to texts only");
    action.const_value = std::move(argument.const_value);
    if (action.action == Action::version && !std::holds_alternative<std::string>(action.const_value)) {
        refuse("a version action prints its const_value text");
    }

    if (is_option) {
        for (const std::string& name : argument.names) {
            if (name.empty() || name[0] != '-') refuse("option '" + name + "' must start with '-'");
            if (impl_->find_option(name) != nullptr) refuse("conflicting option string: " + name);
        }
        action.option_strings = argument.names;
        action.dest = argument.dest;
        if (action.dest.empty()) {
            // The first double-dash name gives the destination, otherwise the first name: "-n"
            // with "--dry-run" becomes "dry_run", and "-v" alone becomes "v".
            std::string source = argument.names.front();
            for (const std::string& name : argument.names) {
                if (name.size() > 1 && name[1] == '-') {
                    source = name;
                    break;
                }
            }
            // A name made of dashes alone is erased entirely and refused next.
            source.erase(0, source.find_first_not_of('-'));
            if (source.empty()) refuse("dest= is required for options like '" + argument.names.front() + "'");
            std::replace(source.begin(), source.end(), '-', '_');
            action.dest = source;
        }
    } else {
        if (argument.names.size() != 1) refuse("a positional has exactly one name");
        if (argument.required) refuse("'required' is an invalid argument for positionals");
        if (!argument.dest.empty()) refuse("a positional's name is its destination");
        if (action.arity == Arity::zero) refuse("a positional takes a value");
        action.dest = argument.names.front();
        // The caller cannot set this for a positional; it follows from the arity, and run reads it
        // when listing missing arguments.
        action.required = action.arity != Arity::optional;
    }

    switch (action.action) {
        case Action::store_true:
            action.const_value = true;
            action.default_value = argument.default_value.value_or(false);
            break;
        case Action::store_false:
            action.const_value = false;
            action.default_value = argument.default_value.value_or(true);
            break;
        case Action::help:
        // Help and version store nothing, so they get no entry in the namespace.
        case Action::version: action.records = false; break;
        default: action.default_value = argument.default_value.value_or(Value{}); break;
    }

    // Taken before the append, so it is the position the new action will have.
    const std::size_t index = impl_->actions.size();
    for (const std::string& option : action.option_strings) {
        impl_->option_strings.emplace_back(option, index);
        // One such option changes the rule for the whole parser: "-5" is then no longer accepted
        // as a value unless it follows the marker.
        if (looks_negative_number(option)) impl_->has_negative_number_optionals = true;
    }
    impl_->actions.push_back(std::move(action));
    return *this;
}

Subparsers& Parser::add_subparsers(SubparsersOptions options) {
    if (impl_->subparsers) refuse("cannot have multiple subparser arguments");
    auto subparsers_impl = std::make_unique<Subparsers::Impl>();
    // Computed from the actions declared so far; positionals added later do not change the
    // commands' program name.
    subparsers_impl->prog_prefix = prog_with_positionals(impl_->options.prog, impl_->actions);
    ActionDef action;
    action.dest = options.dest;
    // Without a destination the chosen command's name is not recorded.
    action.records = !options.dest.empty();
    action.arity = Arity::parser;
    action.required = options.required;
    action.help = std::move(options.help);
    action.metavar = std::move(options.metavar);
    // A plain pointer to the object whose ownership moves into `impl_->subparsers` below; moving
    // the unique_ptr leaves its address unchanged.
    action.subcommands = subparsers_impl.get();
    impl_->actions.push_back(std::move(action));
    impl_->subparsers = std::make_unique<Subparsers>(std::move(subparsers_impl));
    return *impl_->subparsers;
}

ParseResult Parser::parse_known_args(const std::vector<std::string>& args, const Output& output) const {
    ParseResult result;
    for (const ActionDef& action : impl_->actions) {
        // The first argument declared for a destination supplies its default. Text defaults go in
        // unconverted, and run converts those of typed arguments left unused.
        if (action.records && !result.values.contains(action.dest)) result.values.set(action.dest, action.default_value);
    }
    try {
        // The temporary Parse writes straight into `result.values`; its return value is the list
        // of unrecognised words.
        result.extras = Parse(*impl_, output, result.values).run(args);
    } catch (const UsageError& error) {
        report_usage_error(*impl_, output, error.message);
    }
    return result;
}

Namespace Parser::parse_args(const std::vector<std::string>& args, const Output& output) const {
    ParseResult result = parse_known_args(args, output);
    if (!result.extras.empty()) {
        // Extras from subcommands arrive here too and are reported with the usage of this parser.
        report_usage_error(*impl_, output, "unrecognized arguments: " + join(result.extras, " "));
    }
    // A member of a local object is not moved by a plain return, so the move is explicit to avoid
    // a copy.
    return std::move(result.values);
}

std::string Parser::format_usage(std::optional<int> columns) const {
    return format_usage_text(*impl_, layout_width(columns));
}

std::string Parser::format_help(std::optional<int> columns) const {
    return format_help_text(*impl_, layout_width(columns));
}

// ---- Subparsers ----

Subparsers::Subparsers(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Subparsers::~Subparsers() = default;

Parser& Subparsers::add_parser(const std::string& name, CommandOptions options) {
    if (impl_->find(name) != nullptr) refuse("conflicting subparser: " + name);
    // A command without a help text stays out of `listed` but can still be selected by name.
    if (options.help) impl_->listed.emplace_back(name, *options.help);
    auto parser = std::make_unique<Parser>(ParserOptions{.prog = impl_->prog_prefix + " " + name,
                                                         .description = std::move(options.description),
                                                         .add_help = options.add_help,
                                                         .allow_abbrev = options.allow_abbrev});
    // Refers to the parser on the heap, so it stays valid when ownership moves and when `parsers`
    // grows with later commands.
    Parser& result = *parser;
    impl_->parsers.emplace_back(name, std::move(parser));
    return result;
}

}  // namespace zembrel::argparse
