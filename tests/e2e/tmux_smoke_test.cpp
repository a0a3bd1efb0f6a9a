#include "support/sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <string>

namespace zembrel::testing {
namespace {

// A real tmux server on the sandbox's socket runs a command in a pane, and the sandbox's
// tear-down leaves neither the server nor the pane's program behind.
TEST(TmuxSmoke, RunsACommandInAPaneAndTearDownKillsTheServer) {
    pid_t server = 0;
    pid_t pane = 0;
    fs::path socket;
    {
        Sandbox sandbox;
        socket = sandbox.tmux_socket();
        sandbox.write_file("script.sh", "printf 'hello from %s\\n' \"$HOME\"; exec sleep 600\n");
        const RunResult started = sandbox.tmux("new-session", "-d", "-s", "smoke", "-x", "80", "-y", "10",
                                               "bash " + (sandbox.root() / "script.sh").string());
        ASSERT_EQ(started.status, 0) << started.err;
        ASSERT_TRUE(fs::is_socket(socket));
        server = std::stoi(sandbox.tmux("display-message", "-p", "#{pid}").out);
        pane = std::stoi(sandbox.tmux("display-message", "-p", "-t", "smoke", "#{pane_pid}").out);

        // The pane's output appears as soon as bash has run the script; wait-for would need the
        // script's help, so poll the capture (a few milliseconds at most).
        std::string screen;
        for (int i = 0; i < 500 && screen.find("hello from") == std::string::npos; ++i) {
            screen = sandbox.tmux("capture-pane", "-p", "-t", "smoke").out;
        }
        EXPECT_THAT(screen, ::testing::HasSubstr("hello from " + sandbox.home().string()));
        EXPECT_TRUE(process_running(server));
    }
    EXPECT_FALSE(process_running(server));
    EXPECT_FALSE(process_running(pane));
    EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace zembrel::testing
