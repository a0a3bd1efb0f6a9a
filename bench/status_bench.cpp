// `zembrel status` over a long-lived session: it is scripted and run against live workspaces whose
// journal, ledgers and usage history are never rotated, so collecting the board must stay well
// under a second as they grow. The session here holds a 100,000-line journal (200 runs in
// flight), a 10,000-entry deferral ledger, a saver-mode spend size and a 100,000-row project usage
// history (read for the budget of the spend line).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/status/collect.hpp"
#include "zembrel/status/render.hpp"

namespace {

namespace fs = std::filesystem;

// The writers below and the benchmark's collect() call share this name, so the board is read from
// the same session that was filled.
constexpr const char* kInstance = "bench";

// Sets an environment variable for the life of the object, then puts the old value back, so the
// other benchmarks of the binary see the environment they started with.
class ScopedEnv {
public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the object; the callers
    // here pass string literals.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer hold it afterwards.
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was unset is removed again, which differs from leaving it set to an
        // empty string.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would put the old value back a second time, possibly over a newer setting.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// mkdtemp writes the chosen name over the X's, so the template has to be a writable array; the
// result is copied into a string before that array goes away.
std::string make_temp_dir() {
    char tmpl[] = "/tmp/zembrel-status-bench-XXXXXX";
    return ::mkdtemp(tmpl);
}

// A session on disk together with the environment that points at it. Its destructor first deletes
// the tree, then the members are destroyed in reverse order and the three variables get their old
// values back.
class BusySession {
public:
    // The environment is switched in the initialiser list, so it is already in place when the body
    // asks for the session's paths.
    BusySession()
        : dir_(make_temp_dir()),
          state_home_("ZEMBREL_STATE_HOME", dir_ + "/state"),
          home_("HOME", dir_ + "/home"),
          agent_("ZEMBREL_AGENT", "claude") {
        fs::create_directories(dir_ + "/home");
        root_ = dir_ + "/project";
        fs::create_directories(root_);
        const fs::path session = zembrel::state::session_marker_dir(root_, kInstance);
        fs::create_directories(session);
        write_journal(zembrel::state::journal_path(root_, kInstance));
        write_deferrals(zembrel::state::deferrals_ledger_path(root_, kInstance));
        // The session's own ledger carries one instance name on all 2,000 rows. The null passed
        // for the history below spreads its rows over s0 to s2499, forty to a session.
        write_usage(zembrel::state::usage_ledger_path(root_, kInstance), 2000, kInstance);
        write_usage(zembrel::state::usage_history_path(root_), 100000, nullptr);
        // Opening the stream creates the file and the temporary closes it at the end of the
        // statement, so the marker is complete, though empty, before anything reads it.
        std::ofstream(session / "saver") << "";
        std::ofstream(session / "spend-size") << "medium";
        std::ofstream(session / "guard-denials.jsonl") << "{\"role\": \"implementer\", \"path\": \"src/a.c\", \"ts\": 1}\n";
        for (const char* marker : {"planner.paused", "reviewer.stalled", "implementer.done", "chief.blocked"}) {
            std::ofstream(session / marker) << "";
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~BusySession() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const std::string& root() const { return root_; }

private:
    // The remainder of i by 3 picks the line's shape: 1 is a tier record, 2 a hand-off, and 0 a
    // finding without a run id.
    static void write_journal(const std::string& path) {
        std::ofstream out(path);
        const char* roles[] = {"researcher", "planner", "principal", "implementer", "reviewer"};
        for (int i = 0; i < 100000; ++i) {
            zembrel::state::journal::Entry entry{.ts = 1700000000.0 + i * 0.731, .role = roles[i % 5], .event = "stalled"};
            const std::string run = "6f1c1d2e-1234-4abc-9def-" + std::to_string(100000000000 + i / 500);
            if (i % 3 == 1) {
                entry.event = "tier";
                entry.detail = i % 7 == 0 ? std::string("conductor:deep applied:deep why=bounced")
                                          : std::string(roles[(i + 4) % 5]) + ":absent resolved:standard";
                entry.run_id = run;
            } else if (i % 3 == 2) {
                entry.event = "handoff";
                entry.item = "docs/research/topic-" + std::to_string(i / 500) + ".md";
                entry.dispatched_by = i % 50 == 2 ? "conductor" : roles[(i + 4) % 5];
                entry.detail = (i % 17 == 0 ? "blocked:" : "done:") + std::string("docs/planning/plan-") +
                               std::to_string(i % 40) + ".md expect=30m tier=applied:deep";
                entry.run_id = run;
            } else if (i % 997 == 0) {
                entry.event = "ask_timeout";
                entry.detail = "researcher";
            }
            out << zembrel::state::journal::format_journal_line(entry);
        }
    }
    static void write_deferrals(const std::string& path) {
        std::ofstream out(path);
        for (int i = 0; i < 10000; ++i) {
            // std::hex stays in force on the stream, so std::dec must follow the id or the next
            // timestamp would come out in hexadecimal. The offset keeps ids at eight digits: entry
            // 9999 gets 1000270f.
            out << "{\"role\": \"implementer\", \"kind\": \"deferred\", \"summary\": \"Left the retry policy of the "
                   "uploader for later, see the plan\", \"pointer\": \"docs/planning/plan.md#retry\", \"ts\": "
                << 1700000000 + i << ", \"gap\": null, \"id\": \"" << std::hex << 0x10000000 + i << std::dec << "\"}\n";
        }
    }
    // A null instance starts a new session every forty rows, in step with the size, so each such
    // session has one size. A given instance has its rows in all three sizes.
    static void write_usage(const std::string& path, int rows, const char* instance) {
        std::ofstream out(path);
        const char* roles[] = {"planner", "principal", "implementer", "reviewer"};
        const char* sizes[] = {"small", "medium", "large"};
        for (int i = 0; i < rows; ++i) {
            const std::string session = instance ? instance : "s" + std::to_string(i / 40);
            // The cost is "0.0" followed by a number from 10 to 99, so it runs from 0.010 to
            // 0.099. Adding 10 keeps two digits; without it rows 5 and 50 would both cost 0.05.
            out << "{\"ts\": " << 1700000000 + i << ", \"instance\": \"" << session << "\", \"session\": \"x\", "
                << "\"role\": \"" << roles[i % 4] << "\", \"model\": \"claude-sonnet-5\", \"effort\": \"medium\", "
                << "\"size\": \"" << sizes[(i / 40) % 3] << "\", \"calls\": 3, \"input\": 1200, \"output\": 800, "
                << "\"cache_read\": 90000, \"cache_write\": 4000, \"cost\": 0.0" << (i % 90) + 10 << "}\n";
        }
    }

    // Must stay declared before the ScopedEnv members, whose initialisers build their values from
    // it.
    std::string dir_;
    ScopedEnv state_home_;
    ScopedEnv home_;
    ScopedEnv agent_;
    std::string root_;
};

// Building the session stays outside the timed loop; one iteration covers collecting the board and
// rendering it.
void BM_CollectBusySession(benchmark::State& state) {
    const BusySession session;
    std::size_t runs = 0;
    for (auto _ : state) {
        const zembrel::status::Status board = zembrel::status::collect(session.root(), kInstance);
        runs = board.working.size();
        benchmark::DoNotOptimize(zembrel::status::render(board));
    }
    // Taken from the last board, so the output shows how many working entries the timed call
    // really found.
    state.counters["runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_CollectBusySession)->Unit(benchmark::kMillisecond);

// Builds the same full session but times only the lookup of the instance, hence the finer unit
// below.
void BM_LatestInstance(benchmark::State& state) {
    const BusySession session;
    for (auto _ : state) benchmark::DoNotOptimize(zembrel::status::latest_instance(session.root()));
}
BENCHMARK(BM_LatestInstance)->Unit(benchmark::kMicrosecond);

}  // namespace
