// The spend estimate and hop costs over a large project history: the history is read on every
// hand-off, so these must stay linear in its rows.
#include <nlohmann/json.hpp>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "zembrel/tiers/budget_estimate.hpp"
#include "zembrel/tiers/models_ladder.hpp"
#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/tiers/usage.hpp"
#include "zembrel/tiers/usage_record.hpp"

namespace {

using namespace zembrel;

constexpr int kRows = 100000;

// 100,000 rows over 2,000 sessions of the three sizes, spread over the shipped manifest's rungs.
tiers::usage::Rows make_history() {
    const tiers::models::ManifestPtr manifest = tiers::models::load();
    const std::vector<tiers::models::Rung> rungs = tiers::models::full_ladder(*manifest);
    const char* sizes[] = {"small", "medium", "large"};
    tiers::usage::Rows rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        const tiers::models::Rung& rung = rungs[static_cast<std::size_t>(i) % rungs.size()];
        const int session = i % 2000;
        rows.push_back(nlohmann::ordered_json{
            {"ts", 1700000000.0 + i},
            {"instance", "s" + std::to_string(session)},
            {"session", "agent-session"},
            {"role", "implementer"},
            {"model", rung.model},
            {"effort", rung.effort ? nlohmann::ordered_json(*rung.effort) : nlohmann::ordered_json(nullptr)},
            {"size", sizes[session % 3]},
            {"calls", 3},
            {"input", 1200},
            {"output", 800},
            {"cache_read", 90000},
            {"cache_write", 4000},
            {"cost", 0.05 + (i % 97) / 1000.0},
        });
    }
    return rows;
}

const tiers::usage::Rows& history() {
    static const tiers::usage::Rows rows = make_history();
    return rows;
}

const tiers::budget::SpendHistory& spend_history() {
    static const tiers::budget::SpendHistory summary = tiers::budget::SpendHistory::of(history());
    return summary;
}

void BM_EstimateGivenHistory(benchmark::State& state) {
    const tiers::budget::SpendHistory& summary = spend_history();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tiers::budget::estimate("/bench/project", "medium", {.exclude_instance = "s1", .history = &summary}));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EstimateGivenHistory)->Unit(benchmark::kMillisecond);

// Summing up parsed rows (as a caller holding usage rows does) and pricing every rung.
void BM_SummaryAndHopCostOfEveryRung(benchmark::State& state) {
    const tiers::usage::Rows& rows = history();
    const tiers::models::ManifestPtr manifest = tiers::models::load();
    for (auto _ : state) {
        const tiers::budget::SpendHistory summary = tiers::budget::SpendHistory::of(rows);
        double total = 0.0;
        for (const tiers::models::Rung& rung : tiers::models::ladder(*manifest)) total += tiers::budget::hop_cost(rung, summary, manifest.get());
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SummaryAndHopCostOfEveryRung)->Unit(benchmark::kMillisecond);

// The history written once to a state home of its own; removed when the process ends.
class HistoryFile {
public:
    HistoryFile()
        : dir_((std::filesystem::temp_directory_path() / ("zembrel-bench-" + std::to_string(::getpid()))).string()) {
        ::setenv("ZEMBREL_STATE_HOME", dir_.c_str(), 1);
        tiers::usage::_append(state::usage_history_path(root), history());
    }
    ~HistoryFile() { std::filesystem::remove_all(dir_); }
    const std::string root = "/bench/project";

private:
    std::string dir_;
};

// Reading the history file from disk and estimating, as a hand-off does.
void BM_ReadHistoryAndEstimate(benchmark::State& state) {
    static const HistoryFile file;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tiers::budget::estimate(file.root, "medium", {.exclude_instance = "s1"}));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReadHistoryAndEstimate)->Unit(benchmark::kMillisecond);

}  // namespace

