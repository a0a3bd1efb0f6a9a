// The main flows started from an environment without any locale (cron, ssh without locale
// forwarding, a bare container: `env -i`, no LANG or LC_*), where tmux prints every control and
// non-ASCII character of its answers as "_" unless told the output is UTF-8: the build, the
// re-attach, `zembrel cancel`, and the watchdog the build spawns all see the workspace's panes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class NoLocaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.install_zembrel();
        sandbox.install_fake("claude");
        sandbox.write_file("home/.bash_profile", "PATH=" + sandbox.bin_dir().string() + ":$PATH\n");
        sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
        project = (sandbox.root() / "p").string();
        fs::create_directories(project);
        ASSERT_EQ(::chdir(project.c_str()), 0);
    }

    // `args` under `env -i` with only what such an environment keeps: no LANG, no LC_*.
    static RunResult bare(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"env", "-i"};
        for (const char* name : {"HOME", "PATH", "SHELL", "TMUX_TMPDIR", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                 "XDG_STATE_HOME", "ZEMBREL_STATE_HOME", "ZEMBREL_TEST_SANDBOX", "ZEMBREL_FAKE_LOG"}) {
            if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    }

    Sandbox sandbox;
    std::string project;
};

TEST_F(NoLocaleTest, BuildReattachCancelAndTheWatchdogAllSeeThePanes) {
    sandbox.install_fake("tmux");
    const RunResult built = bare({"zembrel", "--tmux"});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_EQ(session_names().size(), 1u);
    const std::string chief = role_pane_id("chief");
    ASSERT_NE(chief, "");

    const RunResult again = bare({"zembrel", "--tmux"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("Workspace '" + project + "' already exists - attaching"));
    EXPECT_EQ(session_names().size(), 1u);

    ASSERT_TRUE(eventually([&] { return backends::tmux::cli::capture_pane(chief).find("\xe2\x9d\xaf") != std::string::npos; }, 60));
    const RunResult cancelled = bare({"zembrel", "cancel", "chief", "--keep-context"});
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    EXPECT_THAT(cancelled.err, HasSubstr("'chief' stopped.\n"));

    // The watchdog the build spawned from that environment probes the chief's pane (it captures
    // only the panes its listing found).
    const backends::tmux::Rows panes = workspace_rows(project);
    ASSERT_EQ(panes.size(), 1u);
    const std::string instance = backends::tmux::row_value(panes[0], "@zb_instance");
    const std::optional<std::string> pid = files::read_text(state::watchdog_pid_path(project, instance));
    ASSERT_TRUE(pid.has_value());
    sandbox.track(static_cast<pid_t>(std::stol(*pid)));
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& record : sandbox.fake_records("tmux")) {
                if (record.value("terminal", "") != "tmux") continue;
                const auto args = record["args"].get<std::vector<std::string>>();
                if (std::find(args.begin(), args.end(), "capture-pane") != args.end() &&
                    std::find(args.begin(), args.end(), chief) != args.end()) {
                    return true;
                }
            }
            return false;
        },
        60));
}

}  // namespace
}  // namespace zembrel::testing
