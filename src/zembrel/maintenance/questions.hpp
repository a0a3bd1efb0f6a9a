// How the doctor's checks talk to the person at the terminal: whether standard input is one, the
// one-line answers they read, and the lines they print on standard output. The main command hands
// in its console; the default (every member empty) is a run without a terminal, which asks
// nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zembrel::maintenance {

struct Questions {
    // Whether standard input is a terminal; empty: it is not.
    std::function<bool()> stdin_is_terminal{};
    // Shows `prompt` without a line end and reads one line; none at the end of input or when the
    // user interrupts the wait.
    std::function<std::optional<std::string>(std::string_view prompt)> read_line{};
    // Prints one line on standard output.
    std::function<void(std::string_view line)> print_line{};

    bool interactive() const { return stdin_is_terminal && stdin_is_terminal(); }
    // `read_line`, none without one.
    std::optional<std::string> ask(std::string_view prompt) const {
        return read_line ? read_line(prompt) : std::nullopt;
    }
    void print(std::string_view line) const {
        if (print_line) print_line(line);
    }
};

// Whether the answer to a [y/N] question accepts: "y" or "yes" once trimmed and lower-cased. No
// answer (end of input, an interrupt) declines.
bool accepts(const std::optional<std::string>& answer);

}  // namespace zembrel::maintenance
