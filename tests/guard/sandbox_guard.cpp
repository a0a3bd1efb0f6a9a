// The sandbox guard: ends the sandboxes a test process left open once that process is gone,
// however it ended (tests/support/sandbox.hpp starts it with the process's first sandbox).
//
//   zembrel_sandbox_guard <pid> <start time>
//
// Reads on descriptor 3 a line per sandbox opened ("+<root>") and closed by its own tear-down
// ("-<root>"). When the process with that pid and start time has ended (or the other end of the
// link is closed), it ends what each open sandbox started (its tmux servers and every process
// marked as its) and removes the sandbox's tree.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using zembrel::testing::end_sandbox_processes;
using zembrel::testing::process_start_time;

constexpr int LINK_FD = 3;

// Takes the whole lines of `buffer` into `open`, leaving a partial last line in `buffer`.
void take_lines(std::string& buffer, std::set<std::string>& open) {
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (line.size() < 2) continue;
        if (line[0] == '+') open.insert(line.substr(1));
        if (line[0] == '-') open.erase(line.substr(1));
    }
}

// Only what a sandbox made: a directory of its own, named as a sandbox names it.
bool is_sandbox_root(const fs::path& root) {
    return root.is_absolute() && root.filename().string().rfind("zembrel-test-", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    // Its own session already; what ends a terminal's jobs is not for it.
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    const pid_t test = static_cast<pid_t>(std::atoi(argv[1]));
    // The pidfd names the process for good once its start time shows it is still the test. Without
    // one (an old kernel) the link's end tells: the test's end closes it.
    const int test_fd = test > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, test, 0)) : -1;
    bool gone = test <= 0 || process_start_time(test) != argv[2];

    std::set<std::string> open;
    std::string buffer;
    while (!gone) {
        pollfd watched[2] = {{LINK_FD, POLLIN, 0}, {test_fd, POLLIN, 0}};  // poll skips a negative fd
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;  // unable to watch: sweeping now could end a live test's work
        }
        if (watched[1].revents != 0) gone = true;
        if (watched[0].revents != 0) {
            char chunk[4096];
            const ssize_t n = ::recv(LINK_FD, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                take_lines(buffer, open);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                gone = true;
            }
        }
    }
    // What the test said before it died is still in the link.
    for (;;) {
        char chunk[4096];
        const ssize_t n = ::recv(LINK_FD, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    take_lines(buffer, open);

    for (const std::string& root : open) {
        if (!is_sandbox_root(root)) continue;
        end_sandbox_processes(root);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    return 0;
}
