// A shell command the fake runs beside its screen (a hook, or a command of its shell tool).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fake_agent {

class Child {
public:
    using Clock = std::chrono::steady_clock;

    // Starts "/bin/sh -c <command>" in `cwd` with `input` on its standard input, its output kept in
    // files (no pipe to drain, so the fake's loop never blocks on it), in a process group of its
    // own so that a time-out or an interrupt can stop everything it started.
    // Throws std::system_error when it cannot start.
    Child(const std::string& command, const std::string& input, const std::string& cwd,
          const std::vector<std::pair<std::string, std::string>>& environment, double timeout_seconds);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills and reaps a child that is still running.
    ~Child();

    // Reaps the child when it has ended, and kills it once its time is up. True once it is over.
    bool poll();
    void kill();

    int exit_status() const { return status_; }  // 128 + signal when killed
    bool timed_out() const { return timed_out_; }
    std::string out() const;
    std::string err() const;

private:
    using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
    pid_t pid_ = -1;
    int status_ = -1;
    bool timed_out_ = false;
    Clock::time_point deadline_;
    File out_{nullptr, &std::fclose};
    File err_{nullptr, &std::fclose};
};

}  // namespace fake_agent
