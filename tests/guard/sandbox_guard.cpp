// The sandbox guard: ends the sandboxes a test process left open once that process is gone,
// however it ended (tests/support/sandbox.hpp starts it with the process's first sandbox).
//
//   zembrel_sandbox_guard <pid> <start time> [<null device>]
//
// Reads on descriptor 3 a line per sandbox opened ("+<root>") and closed by its own tear-down
// ("-<root>"). When the process with that pid and start time has ended (or the other end of the
// link is closed), it ends what each open sandbox started (its tmux servers and every process
// marked as its) and removes the sandbox's tree.
//
// Meanwhile it watches the null device (/dev/null unless named): the moment it stops being a
// character device, or a "<device>.lock" appears beside it, the guard says so on the test
// process's standard error and in NULL_DEVICE_REPORT in each open sandbox, whose tear-down fails
// the test with it. It restores nothing: what replaced the device is evidence.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using zembrel::testing::end_sandbox_processes;
using zembrel::testing::NULL_DEVICE_REPORT;
using zembrel::testing::null_device_trouble;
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

// Writes `text` at the end of what `fd` names, then closes it; never blocks on a full pipe.
void append(int fd, const std::string& text) {
    if (fd < 0) return;
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Watches the directory that holds the null device for its entry and the lock beside it.
class NullDeviceWatch {
public:
    explicit NullDeviceWatch(fs::path device)
        : device_(std::move(device)),
          fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          reported_(null_device_trouble(device_)) {  // what was so before the guard began is the fixture's to tell
        if (fd_ >= 0 && ::inotify_add_watch(fd_, device_.parent_path().c_str(),
                                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd() const { return fd_; }

    // Drains the watch's events; the device's trouble when one of them touched it and it is new.
    std::string fresh_trouble() {
        bool touched = false;
        alignas(inotify_event) char events[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            const ssize_t n = ::read(fd_, events, sizeof events);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                const std::string name = event->len > 0 ? event->name : "";
                const std::string watched = device_.filename().string();
                if (name == watched || name == watched + ".lock") touched = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (!touched) return "";
        const std::string trouble = null_device_trouble(device_);
        if (trouble == reported_) return "";
        reported_ = trouble;
        return trouble;
    }

private:
    fs::path device_;
    int fd_;
    std::string reported_;
};

// Says loudly what happened to the null device: on the test's standard error while it runs
// (opened afresh for each report, so the guard never holds the output CTest reads), and in each
// open sandbox for its tear-down.
void report(const std::string& trouble, pid_t test, const std::string& started, const std::set<std::string>& open) {
    char now[32] = "?";
    const std::time_t t = std::time(nullptr);
    struct tm utc {};
    if (::gmtime_r(&t, &utc)) std::strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S UTC", &utc);
    const std::string line = std::string(now) + ": " + trouble + "\n";
    if (process_start_time(test) == started) {
        const std::string stderr_of_test = "/proc/" + std::to_string(test) + "/fd/2";
        append(::open(stderr_of_test.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
               "zembrel sandbox guard: THE MACHINE'S NULL DEVICE CHANGED: " + line);
    }
    for (const std::string& root : open) {
        if (!is_sandbox_root(root)) continue;
        // Never through a link: the sandbox's tree is the test's to fill.
        const std::string report_file = (fs::path(root) / NULL_DEVICE_REPORT).string();
        append(::open(report_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600), line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    // Its own session already; what ends a terminal's jobs is not for it.
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    const pid_t test = static_cast<pid_t>(std::atoi(argv[1]));
    // The pidfd names the process for good once its start time shows it is still the test. Without
    // one (an old kernel) the link's end tells: the test's end closes it.
    const int test_fd = test > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, test, 0)) : -1;
    bool gone = test <= 0 || process_start_time(test) != argv[2];

    NullDeviceWatch null_device(argc == 4 ? argv[3] : "/dev/null");

    std::set<std::string> open;
    std::string buffer;
    while (!gone) {
        // poll skips a negative fd
        pollfd watched[3] = {{LINK_FD, POLLIN, 0}, {test_fd, POLLIN, 0}, {null_device.fd(), POLLIN, 0}};
        if (::poll(watched, 3, -1) < 0) {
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
        // After the link's lines: the sandboxes open when the device changed are the ones told.
        if (watched[2].revents != 0) {
            if (const std::string trouble = null_device.fresh_trouble(); !trouble.empty()) {
                report(trouble, test, argv[2], open);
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
