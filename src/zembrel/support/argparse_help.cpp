// Help and usage layout, line for line as Python's argparse HelpFormatter lays them out.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "zembrel/support/argparse_detail.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/textwrap.hpp"

namespace zembrel::argparse {

namespace {

// Turns a parser's resolved actions into usage and help text, returned as strings and fitted to a
// given width. The usage is first built as one line; when that is too wide it is cut into pieces
// and packed into indented lines. The help text puts the description and two listings below that
// usage. One Listing serves both sections and works in two passes: every entry has to be measured
// before the first is formatted, because the help column depends on the widest invocation. Hidden
// actions are dropped when the texts are built, not before.
constexpr int indent_increment = 2;
// Upper limit of the column where help texts start; a narrow layout lowers it further in Listing.
constexpr int max_help_position = 24;
const std::string usage_prefix = "usage: ";

// Layout widths are taken with this rather than size(), so that padding and line breaks agree on
// one measure.
std::size_t len(std::string_view text) { return pyfmt::length(text); }

std::string spaces(std::size_t count) { return std::string(count, ' '); }

// Compares plain characters instead of asking the locale, so bytes of a multi-byte UTF-8 character
// never count as blanks.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Runs of ASCII whitespace become one blank and the ends are trimmed; other spaces (a no-break
// space) are left alone, which is where the help layout differs from pyfmt::collapse_whitespace.
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending = false;
    for (char c : text) {
        if (is_space(c)) {
            pending = true;
            continue;
        }
        // The blank is written only once a further character arrives, which drops trailing
        // whitespace; the check for empty output drops leading whitespace. "  a \n b " becomes "a
        // b".
        if (pending && !out.empty()) out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// An explicit metavar wins over choices, and choices win over the default. A subcommand positional
// without a metavar therefore shows its names, as in "{add,rm}".
std::string metavar_of(const ActionDef& action, const std::string& default_metavar) {
    if (!action.metavar.empty()) return action.metavar;
    if (auto choices = choices_of(action)) return "{" + join(*choices, ",") + "}";
    return default_metavar;
}

// Writes the value part as the usage shows it. With the metavar N the result is "N" for one value,
// "[N]" for an optional one and "N ..." for a subcommand; a flag has none.
std::string format_args(const ActionDef& action, const std::string& default_metavar) {
    const std::string metavar = metavar_of(action, default_metavar);
    switch (action.arity) {
        case Arity::zero: return "";
        case Arity::single: return metavar;
        case Arity::optional: return "[" + metavar + "]";
        case Arity::parser: return metavar + " ...";
    }
    return metavar;
}

std::string default_metavar(const ActionDef& action) {
    return action.option_strings.empty() ? action.dest : upper(action.dest);
}

// Builds the left column of a listing. Each option string repeats the value, so "-f" and "--file"
// with the destination "file" give "-f FILE, --file FILE". A positional shows its bare metavar,
// without the brackets or dots that the usage adds.
std::string invocation(const ActionDef& action) {
    if (action.option_strings.empty()) return metavar_of(action, action.dest);
    if (action.arity == Arity::zero) return join(action.option_strings, ", ");
    const std::string args = format_args(action, default_metavar(action));
    std::vector<std::string> parts;
    for (const std::string& option : action.option_strings) parts.push_back(option + " " + args);
    return join(parts, ", ");
}

// Removes a blank after an opening bracket and before a closing one, and empty bracket pairs,
// as the group separators would otherwise leave them.
std::string tidy_brackets(const std::string& text) {
    // Three passes, each relying on the one before. "[ -v ] (  )" becomes "[-v ] ( )" after the
    // first, "[-v] ()" after the second, and "[-v]" once the empty pair is dropped and the ends
    // are trimmed.
    auto opening = [](char c) { return c == '[' || c == '('; };
    auto closing = [](char c) { return c == ']' || c == ')'; };
    std::string step1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        step1 += text[i];
        if (opening(text[i]) && i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
    std::string step2;
    for (std::size_t i = 0; i < step1.size(); ++i) {
        if (step1[i] == ' ' && i + 1 < step1.size() && closing(step1[i + 1])) continue;
        step2 += step1[i];
    }
    std::string step3;
    for (std::size_t i = 0; i < step2.size(); ++i) {
        if (opening(step2[i])) {
            std::size_t j = i + 1;
            while (j < step2.size() && step2[j] == ' ') ++j;
            if (j < step2.size() && closing(step2[j])) {
                // Moves to the closing bracket; the loop's own increment then steps past it, so
                // neither bracket is copied.
                i = j;
                continue;
            }
        }
        step3 += step2[i];
    }
    const auto first = step3.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) return "";
    const auto last = step3.find_last_not_of(" \t\n\v\f\r");
    return step3.substr(first, last - first + 1);
}

// Joins the visible actions in the order given, so the caller decides whether options come first.
// An option appears under its first option string only: "-d", "--depth" gives "[-d DEPTH]", or "-d
// DEPTH" when required. The result is empty when all the actions are hidden.
std::string actions_usage(const std::vector<const ActionDef*>& actions) {
    std::vector<std::string> parts;
    for (const ActionDef* action : actions) {
        if (action->hidden) continue;
        if (action->option_strings.empty()) {
            // A positional's brackets come from its arity through format_args; `required` is not
            // consulted here.
            parts.push_back(format_args(*action, action->dest));
            continue;
        }
        std::string part = action->arity == Arity::zero
                               ? action->option_strings.front()
                               : action->option_strings.front() + " " + format_args(*action, default_metavar(*action));
        if (!action->required) part = "[" + part + "]";
        parts.push_back(part);
    }
    return tidy_brackets(join(parts, " "));
}

// Splits a usage text into the pieces a line may break between: a bracketed group up to its
// closing bracket before a blank, or a run of non-blanks.
std::vector<std::string> usage_parts(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = std::string::npos;
        if (text[i] == '(' || text[i] == '[') {
            const char close = text[i] == '(' ? ')' : ']';
            for (std::size_t k = i + 1; k < text.size() && text[k] != '\n'; ++k) {
                if (text[k] != close) continue;
                std::size_t run = k;
                while (run < text.size() && text[run] == close) ++run;
                // A closing bracket ends the group only before whitespace or the end of the text.
                // The whole run of closing brackets is taken at once, so "[--n [N]]" stays one
                // piece, and in "[-f FILE] role" the blank inside the group is no break point.
                if (run == text.size() || is_space(text[run])) {
                    end = run;
                    break;
                }
            }
        }
        // Without a usable closing bracket the piece is an ordinary word. This also guarantees
        // that `end` lies beyond `i`, so the outer loop advances.
        if (end == std::string::npos) {
            end = i;
            while (end < text.size() && !is_space(text[end])) ++end;
        }
        parts.push_back(text.substr(i, end - i));
        i = end;
    }
    return parts;
}

// Packs pieces greedily into lines no wider than `text_width`. With `prefix` given, the first line
// is measured as if it followed that prefix and is returned without its indent, because the caller
// writes the prefix itself.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, const std::string& indent,
                                     const std::string* prefix, std::size_t text_width) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // Each piece is counted with a blank before it, which the first piece on a line does not have;
    // hence the one less. For "usage: prog [-h] [-v]" at width 20 the count goes 6, 11, 16, and
    // the next piece would reach 21, so it moves to a new line.
    std::size_t line_len = (prefix != nullptr ? len(*prefix) : len(indent)) - 1;
    for (const std::string& part : parts) {
        // A piece wider than the layout is placed on a line of its own and runs over; without the
        // check for an empty line, a line with no pieces would be written before it.
        if (line_len + 1 + len(part) > text_width && !line.empty()) {
            lines.push_back(indent + join(line, " "));
            line.clear();
            line_len = len(indent) - 1;
        }
        line.push_back(part);
        line_len += len(part) + 1;
    }
    if (!line.empty()) lines.push_back(indent + join(line, " "));
    // The indent consists of blanks of one byte each, so its byte size is also its width.
    if (prefix != nullptr && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
}

// Returns the usage without `prefix`, which is passed only to be measured; the caller has to put
// it in front. Options come before positionals, each group in the order it was added.
std::string usage_body(const std::string& prog, const std::vector<const ActionDef*>& actions, const std::string& prefix,
                       int width) {
    if (actions.empty()) return prog;
    std::vector<const ActionDef*> optionals;
    std::vector<const ActionDef*> positionals;
    for (const ActionDef* action : actions) (action->option_strings.empty() ? positionals : optionals).push_back(action);
    std::vector<const ActionDef*> ordered = optionals;
    ordered.insert(ordered.end(), positionals.begin(), positionals.end());
    const std::string action_usage = actions_usage(ordered);
    std::string usage = action_usage.empty() ? prog : prog + " " + action_usage;

    const std::size_t text_width = static_cast<std::size_t>(std::max(width, 0));
    if (len(prefix) + len(usage) <= text_width) return usage;

    // The groups are formatted separately here so that positionals can start on a line of their
    // own.
    const std::vector<std::string> opt_parts = usage_parts(actions_usage(optionals));
    const std::vector<std::string> pos_parts = usage_parts(actions_usage(positionals));
    std::vector<std::string> lines;
    // At a width of 78 the limit is 58.5, so with the seven characters of "usage: " a program name
    // of up to 51 characters keeps its pieces beside it.
    if (static_cast<double>(len(prefix) + len(prog)) <= 0.75 * static_cast<double>(text_width)) {
        // A short program name: the pieces continue beside it, aligned after it.
        const std::string indent = spaces(len(prefix) + len(prog) + 1);
        // The program name is packed as the first piece, so it uses up room on the first line,
        // while later lines align under the piece that follows it.
        std::vector<std::string> first{prog};
        if (!opt_parts.empty()) {
            first.insert(first.end(), opt_parts.begin(), opt_parts.end());
            lines = usage_lines(first, indent, &prefix, text_width);
            const auto more = usage_lines(pos_parts, indent, nullptr, text_width);
            lines.insert(lines.end(), more.begin(), more.end());
        } else if (!pos_parts.empty()) {
            first.insert(first.end(), pos_parts.begin(), pos_parts.end());
            lines = usage_lines(first, indent, &prefix, text_width);
        } else {
            lines = {prog};
        }
    } else {
        // A long program name stands on its own line.
        const std::string indent = spaces(len(prefix));
        std::vector<std::string> parts = opt_parts;
        parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
        lines = usage_lines(parts, indent, nullptr, text_width);
        // Options and positionals share a line only if everything fits on one; otherwise they are
        // packed again as two groups, each starting on a new line.
        if (lines.size() > 1) {
            lines = usage_lines(opt_parts, indent, nullptr, text_width);
            const auto more = usage_lines(pos_parts, indent, nullptr, text_width);
            lines.insert(lines.end(), more.begin(), more.end());
        }
        // Added after packing and without an indent, since the caller's prefix goes directly in
        // front of it.
        lines.insert(lines.begin(), prog);
    }
    return join(lines, "\n");
}

// The pointers refer into the parser's own vector, so they hold only while no action is added to
// it. Hidden actions are included.
std::vector<const ActionDef*> all_actions(const Parser::Impl& parser) {
    std::vector<const ActionDef*> actions;
    for (const ActionDef& action : parser.actions) actions.push_back(&action);
    return actions;
}

// The text of a description: "%(prog)s" stands for the program name.
std::string expand_prog(const std::string& text, const std::string& prog) {
    // Without the program name marker the text stays as it is, including any "%%". With it, "%%"
    // becomes "%": for the program "tool", "%(prog)s: 100%%" gives "tool: 100%".
    if (text.find("%(prog)") == std::string::npos) return text;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 8, "%(prog)s") == 0) {
            out += prog;
            i += 7;
        } else if (text.compare(i, 2, "%%") == 0) {
            out += '%';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string format_text(const std::string& text, const std::string& prog, int width) {
    if (text.empty()) return "";
    // The name is expanded before wrapping so that its real length counts. Wrapping never goes
    // below 11 columns, even if the layout is narrower.
    return textwrap::fill(collapse_whitespace(expand_prog(text, prog)), std::max(width, 11)) + "\n\n";
}

// One entry of an options or positionals listing: the invocation, then its help beside it or,
// when the invocation is too wide, on the lines below.
struct Entry {
    std::string invocation;
    std::string help;
    std::vector<Entry> children;  // subcommands, listed one level deeper
};

// Holds the column state shared by all entries of one help text. Formatting before the last call
// of measure would align entries to different columns.
class Listing {
public:
    // The help column's limit falls with the width but stays at 4 or more: a width of 78 gives 24,
    // 30 gives 10, and 20 gives 4.
    explicit Listing(int width) : width_(width), max_help_position_(std::min(max_help_position, std::max(width - 20, indent_increment * 2))) {}

    // Notes an entry shown at `indent`, so that the help column fits the widest invocation. Its
    // subcommands count as if they stood at the same indent (they stand deeper), as in Python.
    void measure(const Entry& entry, int indent) {
        action_max_length_ = std::max(action_max_length_, static_cast<int>(len(entry.invocation)) + indent);
        for (const Entry& child : entry.children) measure(child, indent);
    }

    std::string format(const Entry& entry, int indent) const {
        // The 2 is the gap between invocation and help. If "-h, --help" at indent 2 is the widest
        // entry, the measured length is 12, the help starts at column 14, and 10 characters remain
        // for the invocation.
        const int help_position = std::min(action_max_length_ + 2, max_help_position_);
        const int help_width = std::max(width_ - help_position, 11);
        const int action_width = help_position - indent - 2;
        const std::string help = collapse_whitespace(entry.help);
        std::string out = spaces(static_cast<std::size_t>(indent));
        int indent_first = 0;
        if (entry.help.empty()) {
            out += entry.invocation + "\n";
        } else if (static_cast<int>(len(entry.invocation)) <= action_width) {
            out += entry.invocation + spaces(static_cast<std::size_t>(action_width) - len(entry.invocation)) + "  ";
        } else {
            out += entry.invocation + "\n";
            indent_first = help_position;
        }
        // Tests the collapsed text, so help made up of blanks alone does not reach lines.front();
        // such an entry just gets its line feed below.
        if (!help.empty()) {
            const std::vector<std::string> lines = textwrap::wrap(help, help_width);
            out += spaces(static_cast<std::size_t>(indent_first)) + lines.front() + "\n";
            for (std::size_t i = 1; i < lines.size(); ++i) {
                out += spaces(static_cast<std::size_t>(help_position)) + lines[i] + "\n";
            }
        } else if (out.back() != '\n') {
            out += "\n";
        }
        for (const Entry& child : entry.children) out += format(child, indent + indent_increment);
        return out;
    }

private:
    int width_;
    int max_help_position_;
    int action_max_length_ = 0;
};

Entry entry_of(const ActionDef& action) {
    Entry entry{invocation(action), action.help, {}};
    if (action.subcommands != nullptr) {
        // Only the listed subcommands become children; a subcommand added without help still shows
        // among the names in braces if no metavar replaces them.
        for (const auto& [name, help] : action.subcommands->listed) entry.children.push_back({name, help, {}});
    }
    return entry;
}

}  // namespace

int terminal_columns() {
    if (const char* env = std::getenv("COLUMNS")) {
        const auto columns = pyfmt::parse_int(env);
        // A value that does not parse, is zero or negative, or is too large falls through to the
        // terminal. The upper bound keeps the cast to int in range.
        if (columns && *columns > 0 && *columns < (1 << 24)) return static_cast<int>(*columns);
    }
    winsize size{};
    // The call fails when standard output is not a terminal, for instance when it is piped, and a
    // terminal may report zero columns; both cases end at 80.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Leaves two columns free at the right edge: 80 columns give a layout width of 78.
int layout_width(std::optional<int> columns) { return columns.value_or(terminal_columns()) - 2; }

std::string format_usage_text(const Parser::Impl& parser, int width) {
    return usage_prefix + usage_body(parser.options.prog, all_actions(parser), usage_prefix, width) + "\n";
}

// Options are left out, even required ones, and the result is never broken into lines however long
// it gets. The positional "role" turns "tool" into "tool role".
std::string prog_with_positionals(const std::string& prog, const std::vector<ActionDef>& actions) {
    std::vector<const ActionDef*> positionals;
    for (const ActionDef& action : actions) {
        if (action.option_strings.empty()) positionals.push_back(&action);
    }
    const std::string usage = actions_usage(positionals);
    return usage.empty() ? prog : prog + " " + usage;
}

std::string format_help_text(const Parser::Impl& parser, int width) {
    const std::string& prog = parser.options.prog;
    Listing listing(width);
    std::vector<Entry> positionals;
    std::vector<Entry> optionals;
    for (const ActionDef& action : parser.actions) {
        if (action.hidden) continue;
        Entry entry = entry_of(action);
        // Measured before the move below empties the entry, and for both groups, so that
        // positionals and options share one help column.
        listing.measure(entry, indent_increment);
        (action.option_strings.empty() ? positionals : optionals).push_back(std::move(entry));
    }
    auto section = [&](const std::string& heading, const std::vector<Entry>& entries) -> std::string {
        if (entries.empty()) return "";
        // Sections bring their own line feeds on both sides, whatever their neighbours do; the
        // surplus is squeezed out at the end.
        std::string out = "\n" + heading + ":\n";
        for (const Entry& entry : entries) out += listing.format(entry, indent_increment);
        return out + "\n";
    };

    std::string help = format_usage_text(parser, width) + "\n";
    help += format_text(parser.options.description, prog, width);
    help += section("positional arguments", positionals);
    help += section("options", optionals);

    // Three or more line feeds in a row become two; the text ends in exactly one.
    std::string squeezed;
    for (char c : help) {
        if (c == '\n' && squeezed.size() >= 2 && squeezed[squeezed.size() - 1] == '\n' &&
            squeezed[squeezed.size() - 2] == '\n') {
            continue;
        }
        squeezed += c;
    }
    const auto first = squeezed.find_first_not_of('\n');
    if (first == std::string::npos) return "";
    const auto last = squeezed.find_last_not_of('\n');
    return squeezed.substr(first, last - first + 1) + "\n";
}

}  // namespace zembrel::argparse
