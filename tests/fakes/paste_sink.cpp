// A program to run in a tmux pane that takes input the way an agent's input box does: it turns on
// bracketed paste and records every paste it receives. Usage: paste_sink <log file>.
//
// Each paste becomes one JSON line {"paste": "<text between the paste markers>"} in the log file;
// other input bytes are gathered and written as {"typed": "..."} when a carriage return arrives.
// It prints "SINK READY" once it listens, and exits on end of input.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

void append_record(int fd, const char* key, const std::string& text) {
    const std::string line =
        nlohmann::json{{key, text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // One write per record on an O_APPEND descriptor: a reader never sees half a line.
    (void)::write(fd, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: paste_sink <log file>\n", stderr);
        return 2;
    }
    const int log = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0) return 1;

    termios raw{};
    if (tcgetattr(STDIN_FILENO, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    std::fputs("\x1b[?2004hSINK READY\r\n", stdout);
    std::fflush(stdout);

    std::string pending;  // bytes not yet sorted into pastes and typed text
    std::string typed;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        while (!pending.empty()) {
            if (pending.rfind(kPasteStart, 0) == 0) {
                const std::size_t end = pending.find(kPasteEnd);
                if (end == std::string::npos) break;  // the rest of the paste is still coming
                append_record(log, "paste", pending.substr(kPasteStart.size(), end - kPasteStart.size()));
                pending.erase(0, end + kPasteEnd.size());
                continue;
            }
            if (pending.front() == '\x1b' && kPasteStart.rfind(pending, 0) == 0) break;  // a marker, cut short
            const char c = pending.front();
            pending.erase(0, 1);
            if (c == '\r') {
                append_record(log, "typed", typed);
                typed.clear();
            } else {
                typed += c;
            }
        }
    }
    ::close(log);
    return 0;
}
