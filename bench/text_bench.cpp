// Writers that run on every ledger line and state file: the JSON writer and the float text.
#include <nlohmann/json.hpp>
#include <benchmark/benchmark.h>

#include "zembrel/support/json_out.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace {

// The outer list becomes an object because each element is a pair led by a string, while the four
// numbers under "cost" become an array. The text holds non-ASCII characters, quotes and a newline,
// so the writer's escaping is timed too.
nlohmann::ordered_json ledger_record() {
    return nlohmann::ordered_json{
        {"ts", 1700000000.123456},
        {"event", "handoff"},
        {"role", "reviewer"},
        {"instance", "6f1c2a9e-54b1-4c57-9a43-0d1f2e3b4c5d"},
        {"note", "caf\u00e9 \u2014 \"quoted\"\n\U0001F600"},
        {"cost", {0.30000000000000004, 1e-05, 12.5, 3}},
        {"ok", true},
        {"parent", nullptr},
    };
}

// The record is built once, so only the writing is timed.
void BM_JsonDumpSpaced(benchmark::State& state) {
    const nlohmann::ordered_json record = ledger_record();
    for (auto _ : state) benchmark::DoNotOptimize(zembrel::json_out::dump(record));
}
BENCHMARK(BM_JsonDumpSpaced);

// Uses the same record as the spaced run, so the two times differ by style alone.
void BM_JsonDumpIndented(benchmark::State& state) {
    const nlohmann::ordered_json record = ledger_record();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zembrel::json_out::dump(record, zembrel::json_out::Style::indent2));
    }
}
BENCHMARK(BM_JsonDumpIndented);

// One iteration formats all six values, so the reported time is for six calls.
void BM_FloatRepr(benchmark::State& state) {
    const double values[] = {1700000000.123456, 0.30000000000000004, 1e16, 1e-05, 2.0, -0.0};
    for (auto _ : state) {
        for (double x : values) benchmark::DoNotOptimize(zembrel::pyfmt::float_repr(x));
    }
}
BENCHMARK(BM_FloatRepr);

}  // namespace
