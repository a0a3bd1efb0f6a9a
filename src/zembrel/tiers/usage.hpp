// The usage ledger: one row per model per agent turn, in the session's "usage.jsonl" and the
// project's "usage-history.jsonl". This side reads the rows back and sums them (the spend budget,
// the status board), prices token counts and matches a transcript's model name to the manifest.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/ordered_map.hpp>

#include "zembrel/tiers/models.hpp"

namespace zembrel::tiers::usage {

// One ledger row as parsed: "ts", "instance", "session", "role", "model", "effort", "size",
// "calls", "input", "output", "cache_read", "cache_write", "cost".
using Row = nlohmann::ordered_json;
using Rows = std::vector<Row>;

// The JSON object lines of a ledger file in file order; every other line is skipped. A missing or
// unreadable file (or any read error) gives no rows.
Rows _read_jsonl(const std::string& path);

// The session ledger's rows.
Rows read_ledger(std::string_view root, const std::optional<std::string>& instance);
// The project history's rows (every session of the project).
Rows read_history(std::string_view root);

// A row's "cost" as dollars: empty gives 0.0, a number or numeric text its value. Throws
// InvalidValue (or WrongType) for anything else.
double row_cost(const Row& row);

// Total dollars of the rows (compensated sum), rounded to 6 decimal places.
double spend(const Rows& rows);
// The same total of costs already taken from their rows.
double total_cost(const std::vector<double>& costs);
// Total tokens of the four kinds ("input", "output", "cache_read", "cache_write"), exact.
std::int64_t tokens(const Rows& rows);
// Dollars per role (a missing role counts as "None"), in order of first appearance, each rounded
// to 6 decimal places.
nlohmann::ordered_map<std::string, double> spend_by_role(const Rows& rows);

// Neumaier's compensated sum fed one cost at a time; value() is total_cost of the costs fed.
class CostSum {
public:
    void add(double x);
    double value() const;

private:
    double total_ = 0.0;
    double correction_ = 0.0;  // the low-order bits each addition lost
};

// What spend, tokens and spend_by_role give over a ledger's rows, gathered in one pass that keeps
// no row: a ledger grows by a row per model per turn and the status board totals all of it. Each
// figure fails as its function does over the same rows: with the error of the first row whose
// cost (for spend and spend_by_role) or token count (for tokens) it refuses.
class LedgerTotals {
public:
    // A ledger file read as _read_jsonl reads it (no rows when it is missing or unreadable).
    static LedgerTotals read(const std::string& path);

    // The number of object rows.
    std::size_t rows() const { return rows_; }
    double spend() const;
    std::int64_t tokens() const;
    nlohmann::ordered_map<std::string, double> spend_by_role() const;

    // One parsed row.
    void add(const Row& row);
    // One row of the common shape, taken from the line without building it (see read).
    void add(std::string_view role, bool has_role, double cost, std::int64_t tokens);

private:
    std::size_t rows_ = 0;
    CostSum spend_{};
    std::int64_t tokens_ = 0;
    nlohmann::ordered_map<std::string, double> by_role_{};
    std::exception_ptr cost_error_{};
    std::exception_ptr token_error_{};
};

// The session ledger's totals.
LedgerTotals read_ledger_totals(std::string_view root, const std::optional<std::string>& instance);

// The token counts a price is computed from; missing counts are 0.
struct TokenCounts {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
};

// Dollars for the counts at the model's prices (0.0 for a model the manifest lacks); not rounded.
double cost_of(std::string_view model_id, const TokenCounts& usage, const tiers::models::Manifest* manifest = nullptr);

// The manifest model id that is `reported` itself or its longest prefix; none for an empty name
// or when no id prefixes it.
std::optional<std::string> match_model(const std::optional<std::string>& reported,
                                       const tiers::models::Manifest* manifest = nullptr);

}  // namespace zembrel::tiers::usage
