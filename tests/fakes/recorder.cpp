// A recording stand-in for programs this machine lacks (osascript, open, notify-send, mdfind,
// brew, npm, pipx) and a wrapper around the real tmux. It answers to the name it was run under:
// each of those names is a link to this one program.
//
// Every run appends one JSON line {"program": NAME, "args": [...]} to $ZEMBREL_FAKE_LOG (when
// set), with "input": <standard input, read to its end> when ZEMBREL_FAKE_<KEY>_INPUT is set (as
// for the hook commands, which get their event as JSON there) and "terminal": $ZEMBREL_TERMINAL
// when that is set. Then, with KEY the name
// upper-cased and '-' turned into '_':
//   ZEMBREL_FAKE_<KEY>_WHEN    apply the settings below only when some argument equals this
//   ZEMBREL_FAKE_<KEY>_HOLD    a path: wait first until something exists there (gate.hpp)
//   ZEMBREL_FAKE_<KEY>_DELAY   seconds to sleep first
//   ZEMBREL_FAKE_<KEY>_STDOUT  text to print on standard output
//   ZEMBREL_FAKE_<KEY>_STDERR  text to print on standard error
//   ZEMBREL_FAKE_<KEY>_EXIT    exit status (default 0)
// As tmux it then runs the real tmux ($ZEMBREL_FAKE_TMUX_REAL, default /usr/bin/tmux) with the
// same arguments, unless an exit status was set for this call.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate.hpp"
#include "zembrel/support/files.hpp"

namespace {

std::string env_or(const std::string& name, const char* fallback) {
    const char* value = std::getenv(name.c_str());
    return value ? value : fallback;
}

bool has_env(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

void record(const std::string& program, const std::vector<std::string>& args, const char* input) {
    const char* log = std::getenv("ZEMBREL_FAKE_LOG");
    if (!log || !*log) return;
    nlohmann::json line{{"program", program}, {"args", args}};
    if (input) line["input"] = input;
    // Which kind of process called: the watchdog and the panes carry the backend's name here.
    if (const char* terminal = std::getenv("ZEMBREL_TERMINAL"); terminal && *terminal) line["terminal"] = terminal;
    // One write on an O_APPEND descriptor keeps concurrent callers' lines whole.
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    zembrel::files::write_all(fd, line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n", log);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = argv[0];
    if (const auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
    const std::vector<std::string> args(argv + 1, argv + argc);

    std::string key = "ZEMBREL_FAKE_";
    for (const char c : program) key += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    key += '_';
    const std::string input = has_env(key + "INPUT") ? read_all(0) : std::string();
    record(program, args, has_env(key + "INPUT") ? input.c_str() : nullptr);

    bool applies = true;
    if (has_env(key + "WHEN")) {
        const std::string word = env_or(key + "WHEN", "");
        applies = false;
        for (const auto& a : args) applies = applies || a == word;
    }
    if (applies) {
        if (has_env(key + "HOLD")) zembrel::fakes::wait_at_gate(env_or(key + "HOLD", ""));
        if (const double delay = std::atof(env_or(key + "DELAY", "0").c_str()); delay > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        }
        zembrel::files::write_all(1, env_or(key + "STDOUT", ""), "<stdout>");
        zembrel::files::write_all(2, env_or(key + "STDERR", ""), "<stderr>");
        if (has_env(key + "EXIT") || program != "tmux") return std::atoi(env_or(key + "EXIT", "0").c_str());
    } else if (program != "tmux") {
        return 0;
    }

    const std::string real = env_or("ZEMBREL_FAKE_TMUX_REAL", "/usr/bin/tmux");
    execv(real.c_str(), argv);
    std::fprintf(stderr, "fake tmux: cannot run %s: %s\n", real.c_str(), std::strerror(errno));
    return 127;
}
