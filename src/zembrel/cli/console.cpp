#include "zembrel/cli/console.hpp"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iostream>

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::cli {

namespace {

// Turns Ctrl-C into an interrupted read(2) for as long as it lives, instead of the default that
// ends the process.
class InterruptibleRead {
public:
    InterruptibleRead() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the read must return EINTR
        sigaction(SIGINT, &action, &saved_);
    }
    ~InterruptibleRead() { sigaction(SIGINT, &saved_, nullptr); }
    InterruptibleRead(const InterruptibleRead&) = delete;
    InterruptibleRead& operator=(const InterruptibleRead&) = delete;

private:
    struct sigaction saved_ {};
};

class StandardConsole : public Console {
public:
    std::ostream& out() override { return std::cout; }
    bool stdin_is_terminal() override { return ::isatty(STDIN_FILENO) == 1; }

    std::optional<std::string> read_line(std::string_view prompt) override {
        std::cout << prompt << std::flush;
        std::string line;
        {
            const InterruptibleRead guard;
            // Byte by byte, so that nothing after the line is taken from standard input.
            for (;;) {
                char c = 0;
                const ssize_t n = ::read(STDIN_FILENO, &c, 1);
                if (n == 1) {
                    if (c == '\n') return strip_cr(line);
                    line.push_back(c);
                    continue;
                }
                if (n == 0 && !line.empty()) return line;
                break;  // end of input, Ctrl-C or a read error
            }
        }
        std::cout << '\n' << std::flush;
        return std::nullopt;
    }

private:
    static std::string strip_cr(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
};

}  // namespace

Console& standard_console() {
    static StandardConsole console;
    return console;
}

bool is_yes(const std::optional<std::string>& answer) {
    if (!answer) return false;
    std::string word = pyfmt::strip(*answer);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word == "y" || word == "yes";
}

}  // namespace zembrel::cli
