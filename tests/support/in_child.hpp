// Runs a call that a fault would make block for ever in a child process, so the test fails
// instead of hanging. Files the call writes are there for the test afterwards; memory is not, so
// the call hands back as text whatever the test wants to look at.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace zembrel::testing {

// The text `work` returned in a forked child ("exception: <what>" when it threw), or none when the
// child did not answer within `seconds` (it is killed and reaped then) or died without answering.
inline std::optional<std::string> in_child(const std::function<std::string()>& work, double seconds = 60) {
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(ends[0]);
        std::string answer;
        try {
            answer = "=" + work();
        } catch (const std::exception& error) {
            answer = "=exception: " + std::string(error.what());
        } catch (...) {
            answer = "=exception";
        }
        for (std::size_t done = 0; done < answer.size();) {
            const ssize_t n = ::write(ends[1], answer.data() + done, answer.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string received;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{.fd = ends[0], .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        } else {
            ended = true;
        }
    }
    ::close(ends[0]);
    if (!ended) ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!ended || received.empty()) return std::nullopt;
    return received.substr(1);
}

}  // namespace zembrel::testing
