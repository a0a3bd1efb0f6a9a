/*
 * Turns the commands embedded in a prompt, and in a standing script, into the plan of one turn.
 * The text is first scanned for commands, each cut into a name and an argument; these are then
 * applied in order to a plan that starts from defaults. Single-valued settings overwrite earlier
 * ones, while shell and write steps pile up in the order they were given. A command that cannot be
 * applied is recorded as an error in the plan, and the ones after it still run.
 */
#include "turn_plan.hpp"

#include "text.hpp"

#include <cctype>
#include <stdexcept>

namespace fake_agent {

namespace {

constexpr std::string_view kPrefix = "FAKE:";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only "\n" and a doubled backslash are escapes; "\t" or a lone backslash at the end stays
        // as written. Skipping the second character keeps a doubled backslash followed by "n" from
        // turning into a line feed.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
            out += text[i + 1] == 'n' ? '\n' : '\\';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits off the first word of `text`; the rest loses its leading blanks.
std::pair<std::string, std::string> first_word(std::string_view text) {
    // Trimming both ends first means the rest has no trailing blanks either, and blank text gives
    // two empty strings.
    text = trim(text);
    std::size_t end = 0;
    while (end < text.size() && !is_space(text[end])) ++end;
    return {std::string(text.substr(0, end)), std::string(trim(text.substr(end)))};
}

std::int64_t to_count(const std::string& text) {
    std::size_t used = 0;
    std::int64_t value = -1;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
    }
    // Text that does not parse leaves `value` at -1 and is refused here, empty text included;
    // "12x" is refused because only two of its three characters were used.
    if (used != text.size() || value < 0) throw std::invalid_argument("not a count: " + text);
    return value;
}

void apply(const Command& command, TurnPlan& plan) {
    const std::string& name = command.name;
    const std::string& arg = command.argument;
    if (name == "done") {
        plan.done_marker = arg;
    } else if (name == "blocked") {
        plan.blocked_marker = arg;
    } else if (name == "say") {
        plan.reply = arg;
    } else if (name == "busy") {
        std::size_t used = 0;
        plan.busy_seconds = std::stod(arg, &used);
        if (used != arg.size() || plan.busy_seconds < 0) throw std::invalid_argument("not seconds: " + arg);
    } else if (name == "hang") {
        plan.hang = true;
    } else if (name == "limit") {
        plan.limit = arg;
    } else if (name == "tokens") {
        std::vector<std::int64_t> counts;
        std::string rest = arg;
        while (!rest.empty()) {
            auto [word, tail] = first_word(rest);
            counts.push_back(to_count(word));
            rest = tail;
        }
        if (counts.size() < 2 || counts.size() > 4) throw std::invalid_argument("tokens takes 2 to 4 counts");
        // Counts left out become zero, so "100 20" is stored as 100, 20, 0, 0.
        counts.resize(4, 0);
        plan.tokens = Tokens{counts[0], counts[1], counts[2], counts[3]};
    } else if (name == "sh") {
        if (arg.empty()) throw std::invalid_argument("sh needs a command");
        plan.steps.push_back({Step::Kind::shell, arg, ""});
    } else if (name == "write") {
        auto [path, content] = first_word(arg);
        if (path.empty()) throw std::invalid_argument("write needs a path");
        plan.steps.push_back({Step::Kind::write, path, content});
    } else if (name == "exit") {
        plan.exit_after = true;
    } else {
        throw std::invalid_argument("unknown command");
    }
}

}  // namespace

std::vector<Command> find_commands(std::string_view text) {
    std::vector<Command> commands;
    std::size_t at = 0;
    while ((at = text.find(kPrefix, at)) != std::string_view::npos) {
        // The prefix counts only at the start of the text or after a blank, so "xFAKE:" is passed
        // over as ordinary text.
        if (at > 0 && !is_space(text[at - 1])) {
            at += kPrefix.size();
            continue;
        }
        const std::size_t start = at + kPrefix.size();
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto [name, argument] = first_word(text.substr(start, end - start));
        // Unescaped only after the line was cut, so an argument can hold line breaks without
        // ending its command.
        commands.push_back({name, unescape(argument)});
        // Resuming at the line's end makes a second prefix on the same line part of the first
        // argument: "FAKE: say a FAKE: exit" is one command.
        at = end;
    }
    return commands;
}

TurnPlan plan_turn(std::string_view prompt, std::string_view script, double busy_seconds, int turn) {
    TurnPlan plan;
    plan.busy_seconds = busy_seconds;
    plan.reply = "Fake turn " + std::to_string(turn) + " complete.";
    // The pane's standing commands come first, so that the prompt's own win where both set a value.
    auto commands = find_commands(script);
    for (auto& own : find_commands(prompt)) commands.push_back(std::move(own));
    for (const auto& command : commands) {
        try {
            apply(command, plan);
        } catch (const std::exception& e) {
            // For example, "FAKE: tokens 5" is recorded as "FAKE: tokens 5 (tokens takes 2 to 4
            // counts)".
            plan.errors.push_back("FAKE: " + command.name + " " + command.argument + " (" + e.what() + ")");
        }
    }
    return plan;
}

}  // namespace fake_agent
