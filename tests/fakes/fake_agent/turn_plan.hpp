// The fake's command language: what a submitted prompt asks the fake to do in its turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_agent {

// One "FAKE: <name> <argument>" command of a prompt.
struct Command {
    std::string name;
    std::string argument;
    bool operator==(const Command&) const = default;
};

// Every command in `text`: each "FAKE:" that starts a line or follows white space, up to the end
// of its line. In the argument, the two characters \n stand for a line break and \\ for a backslash.
std::vector<Command> find_commands(std::string_view text);

// A step run one after another while the turn is busy.
struct Step {
    enum class Kind { shell, write } kind;
    std::string target;   // the shell command, or the path to write
    std::string content;  // what `write` puts in the file
    bool operator==(const Step&) const = default;
};

struct Tokens {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    bool operator==(const Tokens&) const = default;
};

struct TurnPlan {
    double busy_seconds = 0;
    bool hang = false;
    std::optional<std::string> limit;  // the reset phrase ("" for the default) when the turn hits a limit
    std::string reply;
    std::optional<Tokens> tokens;
    std::vector<Step> steps;
    std::optional<std::string> done_marker;
    std::optional<std::string> blocked_marker;
    bool exit_after = false;
    std::vector<std::string> errors;  // commands the fake could not read
};

// The plan for a prompt: the commands of `script` (the pane's standing commands, in the same
// language), then the prompt's own, over the defaults (`busy_seconds`, a reply naming the turn).
TurnPlan plan_turn(std::string_view prompt, std::string_view script, double busy_seconds, int turn);

}  // namespace fake_agent
