// The main command's conversation with the user: its standard output, whether standard input is
// a terminal, and the one-line answers its confirmation questions read. A narrow interface so
// that the questions are tested without a terminal.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zembrel::cli {

class Console {
public:
    virtual ~Console() = default;
    // Where reports and listings go.
    virtual std::ostream& out() = 0;
    virtual bool stdin_is_terminal() = 0;
    // Shows `prompt` without a line end and reads one line, returned without its terminator. On
    // end of input, or Ctrl-C while waiting, writes an empty line and returns none; the
    // interrupt does not end the program.
    virtual std::optional<std::string> read_line(std::string_view prompt) = 0;
};

// Standard output and standard input of the process.
Console& standard_console();

// The answer of a [y/N] question: only "y" or "yes", stripped and in any case, is yes.
bool is_yes(const std::optional<std::string>& answer);

}  // namespace zembrel::cli
