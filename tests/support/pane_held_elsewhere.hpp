// Another of the tool's processes at a role's pane: a child process that holds one of the pane's
// locks (`Lock`: state::PaneWriter, another writer; state::RevealLock, another opener) until it is
// released or destroyed. The test process's own writer holds would nest instead of waiting, so
// the lock is held from outside.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "zembrel/state/pane_writer.hpp"

namespace zembrel::testing {

template <typename Lock>
class HeldElsewhere {
public:
    HeldElsewhere(const std::string& root, const state::Instance& instance, const std::string& role) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        holder_ = ::fork();
        if (holder_ == 0) {
            ::close(ready[0]);
            const std::optional<Lock> held = Lock::hold(root, instance, role);
            const char answer = held ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char answer = 'n';
        held_ = holder_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;
    ~HeldElsewhere() { release(); }

    // Whether the child took the lock.
    bool held() const { return held_; }

    // The holder ends (killed, as a holder may be); the lock is free once this returns.
    void release() {
        if (holder_ <= 0) return;
        ::kill(holder_, SIGKILL);
        while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
        }
        holder_ = 0;
        held_ = false;
    }

private:
    pid_t holder_ = 0;
    bool held_ = false;
};

using PaneHeldElsewhere = HeldElsewhere<state::PaneWriter>;

}  // namespace zembrel::testing
