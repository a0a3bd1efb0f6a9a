// `zembrel config set` run by several processes at once, through the built launcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <toml++/toml.h>

#include "support/eventually.hpp"
#include "support/sandbox.hpp"

// Starts sixteen writers on one config file without waiting between starts, then reaps them and
// parses what is left. The test passes only if each writer's key is there beside the whole earlier
// content. A lost update would show as a missing key, a torn write as a parse error or a wrong
// count.
extern char** environ;

namespace zembrel::testing {
namespace {

// Starts `argv` with its output thrown away; the pid, or -1.
pid_t start_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers borrow from `argv`, which outlives the spawn call; the null pushed after them
    // ends the list as exec requires.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, and `pid` can't be relied on after a failure.
    return rc == 0 ? pid : -1;
}

TEST(ConfigConcurrency, SixteenConfigSetsAtOnceAllLand) {
    Sandbox sandbox;
    sandbox.install_zembrel();
    // A file of some size, so that each process's read-modify-write takes a while.
    std::string existing = "[agent]\ndefault = \"claude\"\n\n[notes]\n";
    for (int i = 0; i < 1500; ++i) existing += "n" + std::to_string(i) + " = \"kept\"\n";
    sandbox.write_file("home/.config/zembrel/config.toml", existing);

    constexpr int kProcesses = 16;
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid =
            start_quietly({"zembrel", "config", "set", "terminal.tmux.key" + std::to_string(i), "v" + std::to_string(i)});
        // A -1 kept in the list would make waitpid below wait for any child.
        ASSERT_GT(pid, 0);
        sandbox.track(pid);
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = -1;
        // With WNOHANG waitpid gives 0 while the child still runs, so the poll repeats until it is
        // reaped.
        ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 180.0)) << "pid " << pid;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pid " << pid << " status " << status;
    }

    const std::string text = sandbox.read_file("home/.config/zembrel/config.toml");
    const toml::table config = toml::parse(text);
    for (int i = 0; i < kProcesses; ++i) {
        // A missing key gives an empty optional, which compares unequal to the expected text.
        EXPECT_EQ(config["terminal"]["tmux"]["key" + std::to_string(i)].value<std::string>(), "v" + std::to_string(i))
            << "key" << i << " was lost";
    }
    EXPECT_EQ(config["notes"].as_table()->size(), 1500u);
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace zembrel::testing
