// One watchdog pass over an eight-pane workspace on a real tmux server of its own: the pass the
// watchdog repeats for the life of the workspace. Reports the time of a pass and, as the counter
// "tmux_calls", how many tmux processes one pass starts (counted once through a wrapper on PATH).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/watchdog/watchdog.hpp"

namespace {

namespace fs = std::filesystem;
namespace tmux_cli = zembrel::backends::tmux::cli;

const std::vector<std::string> ROLES{"chief",       "conductor", "researcher", "planner",
                                     "principal",   "implementer", "reviewer", "analyst"};

// A private home, state home and tmux socket directory with eight tagged panes; removed again,
// server and all, when it ends.
class EightPaneWorkspace {
public:
    EightPaneWorkspace() {
        char tmpl[] = "/tmp/zembrel-bench-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        for (const char* sub : {"home", "state", "tmux", "bin"}) fs::create_directories(dir_ + "/" + sub);
        ::setenv("HOME", (dir_ + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/home/.config").c_str(), 1);
        ::setenv("ZEMBREL_STATE_HOME", (dir_ + "/state").c_str(), 1);
        ::setenv("TMUX_TMPDIR", (dir_ + "/tmux").c_str(), 1);
        ::unsetenv("TMUX");
        plain_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        std::ofstream(dir_ + "/bin/tmux") << "#!/bin/sh\necho >> '" << count_file() << "'\nexec /usr/bin/tmux \"$@\"\n";
        fs::permissions(dir_ + "/bin/tmux", fs::perms::owner_all);

        root_ = dir_ + "/project";
        tmux_cli::run({"new-session", "-d", "-s", "bench", "-x", "240", "-y", "80", "sleep 100000"});
        for (std::size_t i = 1; i < ROLES.size(); ++i) {
            tmux_cli::run({"split-window", "-t", "bench", "sleep 100000"});
            tmux_cli::run({"select-layout", "-t", "bench", "tiled"});
        }
        const std::string ids = tmux_cli::run({"list-panes", "-t", "bench", "-F", "#{pane_id}"});
        std::size_t start = 0;
        for (const std::string& role : ROLES) {
            const std::size_t end = ids.find('\n', start);
            const std::string pane = ids.substr(start, end - start);
            start = end + 1;
            for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
                     {"@zb_workspace", root_}, {"@zb_instance", "i1"}, {"@zb_role", role},
                     {"@zb_auto_handoff", "1"}, {"@zb_lazy", "0"}, {"@zb_template", ""}}) {
                tmux_cli::set_pane_option(pane, option, value);
            }
        }
    }
    ~EightPaneWorkspace() {
        try {
            tmux_cli::run({"kill-server"});
        } catch (const std::exception&) {
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    const std::string& root() const { return root_; }
    std::string count_file() const { return dir_ + "/tmux-calls"; }
    // Runs `what` with every tmux call counted; returns the count.
    template <typename F>
    long counted(F&& what) {
        fs::remove(count_file());
        ::setenv("PATH", (dir_ + "/bin:" + plain_path_).c_str(), 1);
        what();
        ::setenv("PATH", plain_path_.c_str(), 1);
        std::ifstream in(count_file());
        long lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

private:
    std::string dir_;
    std::string root_;
    std::string plain_path_;
};

void BM_WatchdogPassOverEightPanes(benchmark::State& state) {
    EightPaneWorkspace workspace;
    zembrel::backends::tmux::TmuxBackend backend({.viewer = "ghostty", .persist = false});
    zembrel::clock::FakeClock clock(zembrel::clock::real().wall());
    const zembrel::watchdog::Watch watch{.backend = backend, .root = workspace.root(), .instance = "i1", .clock = clock};
    zembrel::watchdog::Memory memory;
    const zembrel::watchdog::PassOptions options{};
    zembrel::watchdog::_check_once(watch, memory, options);  // the first pass starts every clock
    const long calls = workspace.counted([&] { zembrel::watchdog::_check_once(watch, memory, options); });
    for (auto _ : state) zembrel::watchdog::_check_once(watch, memory, options);
    state.counters["tmux_calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_WatchdogPassOverEightPanes)->Unit(benchmark::kMillisecond);

}  // namespace
