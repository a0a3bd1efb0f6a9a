#include "zembrel/support/interrupt_cleanup.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/sandbox.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::interrupt_cleanup {
namespace {

namespace fs = std::filesystem;
using testing::SandboxTest;

// The wait status of `work` run in a child process that ends with _exit(0) when `work` returns.
int status_of(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            work();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return status;
}

class InterruptCleanupTest : public SandboxTest {
protected:
    std::string file(const char* name) const { return (sandbox.root() / name).string(); }
};

TEST_F(InterruptCleanupTest, AnInterruptRunsTheCommandThenEndsTheProcessByThatSignal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string done = file(("done-" + std::to_string(sig)).c_str());
        const int status = status_of([&] {
            Guard guard({"touch", done});
            ::kill(::getpid(), sig);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(fs::exists(done)) << sig;
    }
}

// The cleanup must come after whatever the process had under way: a command creating what the
// cleanup removes, if it finished later, would bring it back.
TEST_F(InterruptCleanupTest, TheCommandRunsOnlyOnceTheChildrenUnderWayHaveEnded) {
    const std::string made = file("made");
    const std::string seen = file("seen");
    const int status = status_of([&] {
        const pid_t slow = ::fork();
        if (slow == 0) {
            ::execlp("sh", "sh", "-c", ("sleep 0.5; touch '" + made + "'").c_str(), nullptr);
            ::_exit(127);
        }
        Guard guard({"sh", "-c", "test -e '" + made + "' && touch '" + seen + "'"});
        ::kill(::getpid(), SIGINT);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(fs::exists(seen));
}

TEST_F(InterruptCleanupTest, LeavingTheScopeDisarmsAndAnIgnoredSignalStaysIgnored) {
    const std::string done = file("done");
    const int status = status_of([&] {
        ::signal(SIGTERM, SIG_IGN);
        {
            Guard guard({"touch", done});
            ::kill(::getpid(), SIGTERM);  // ignored: goes on
        }
        ::signal(SIGINT, SIG_DFL);
        { Guard guard({"touch", done}); }
        ::kill(::getpid(), SIGINT);  // after the scope: the plain default, no command
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_FALSE(fs::exists(done));
}

TEST_F(InterruptCleanupTest, RefusesASecondGuardAndAnEmptyCommand) {
    Guard first({"true"});
    EXPECT_THROW(Guard({"true"}), InvalidValue);
    EXPECT_THROW(Guard({}), InvalidValue);
}

TEST_F(InterruptCleanupTest, RefusesACommandThatIsNotOnThePath) {
    EXPECT_THROW(Guard({"no-such-program-here"}), OsError);
}

}  // namespace
}  // namespace zembrel::interrupt_cleanup
