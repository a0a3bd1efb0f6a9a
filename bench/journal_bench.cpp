// Reading and folding a long journal: the watchdog does it on every pass and the journal is
// never rotated, so it must stay cheap as the file grows.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zembrel/state/journal.hpp"
#include "zembrel/state/journal_fold.hpp"

namespace {

namespace fs = std::filesystem;

// A journal of `lines` lines in the shapes the tool writes: hand-offs of a few runs with long
// details, and the watchdog's short findings between them.
class JournalFile {
public:
    explicit JournalFile(int lines) {
        char tmpl[] = "/tmp/zembrel-bench-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/journal.jsonl";
        std::ofstream out(path_);
        const char* roles[] = {"researcher", "planner", "principal", "implementer", "reviewer"};
        for (int i = 0; i < lines; ++i) {
            zembrel::state::journal::Entry entry{.ts = 1700000000.0 + i * 0.731, .role = roles[i % 5], .event = "stalled"};
            if (i % 3 != 0) {
                entry.event = "handoff";
                entry.item = "docs/research/topic-" + std::to_string(i / 500) + ".md";
                entry.dispatched_by = i % 50 == 1 ? "conductor" : roles[(i + 4) % 5];
                entry.detail = (i % 17 == 0 ? "blocked:" : "done:") + std::string("docs/planning/plan-") +
                               std::to_string(i) + ".md expect=30m tier=applied:deep";
                entry.run_id = "6f1c1d2e-1234-4abc-9def-" + std::to_string(100000000000 + i / 500);
            }
            out << zembrel::state::journal::format_journal_line(entry);
        }
    }
    ~JournalFile() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

void BM_ReadAndFoldJournal(benchmark::State& state) {
    const JournalFile file(static_cast<int>(state.range(0)));
    const std::string last_run = "6f1c1d2e-1234-4abc-9def-" + std::to_string(100000000000 + (state.range(0) - 1) / 500);
    std::size_t read = 0;
    for (auto _ : state) {
        const auto entries = zembrel::state::journal::_read_journal_file(file.path());
        read = entries.size();
        const auto run = zembrel::state::journal::run_state(entries, last_run);
        const auto items = zembrel::state::journal::in_flight_items(entries);
        benchmark::DoNotOptimize(run);
        benchmark::DoNotOptimize(items);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["records"] = static_cast<double>(read);
}
BENCHMARK(BM_ReadAndFoldJournal)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
