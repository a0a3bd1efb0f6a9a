#include "zembrel/tiers/usage.hpp"

#include <nlohmann/json.hpp>
#include <cmath>

#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::tiers::usage {

namespace {

std::int64_t token_count(const Row& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || json_values::is_empty(*it)) return 0;
    return json_values::to_integer(*it);
}

}  // namespace

Rows _read_jsonl(const std::string& path) {
    Rows rows;
    try {
        for (Row& row : files::read_jsonl(path)) {
            if (row.is_object()) rows.push_back(std::move(row));
        }
    } catch (const OsError&) {
        return {};
    }
    return rows;
}

Rows read_ledger(std::string_view root, const std::optional<std::string>& instance) {
    return _read_jsonl(state::usage_ledger_path(root, instance));
}

Rows read_history(std::string_view root) { return _read_jsonl(state::usage_history_path(root)); }

double row_cost(const Row& row) {
    const auto it = row.find("cost");
    if (it == row.end() || json_values::is_empty(*it)) return 0.0;
    return json_values::to_real(*it);
}

double spend(const Rows& rows) {
    std::vector<double> costs;
    costs.reserve(rows.size());
    for (const Row& row : rows) costs.push_back(row_cost(row));
    return total_cost(costs);
}

double total_cost(const std::vector<double>& costs) {
    // Neumaier's compensated sum: a running total and the low-order bits each addition loses.
    double total = 0.0;
    double correction = 0.0;
    for (const double x : costs) {
        const double t = total + x;
        if (std::fabs(total) >= std::fabs(x)) {
            correction += (total - t) + x;
        } else {
            correction += (x - t) + total;
        }
        total = t;
    }
    if (correction != 0.0 && std::isfinite(correction)) total += correction;
    return pyfmt::round(total, 6);
}

std::int64_t tokens(const Rows& rows) {
    std::int64_t total = 0;
    for (const Row& row : rows) {
        for (const char* key : {"input", "output", "cache_read", "cache_write"}) total += token_count(row, key);
    }
    return total;
}

nlohmann::ordered_map<std::string, double> spend_by_role(const Rows& rows) {
    nlohmann::ordered_map<std::string, double> totals;
    for (const Row& row : rows) {
        const auto it = row.find("role");
        const std::string role = it == row.end() ? "None" : json_values::py_str(*it);
        totals[role] += row_cost(row);
    }
    for (auto& [role, total] : totals) total = pyfmt::round(total, 6);
    return totals;
}

double cost_of(std::string_view model_id, const TokenCounts& usage, const tiers::models::Manifest* manifest) {
    const tiers::models::ManifestRef m(manifest);
    const auto it = m->models.find(std::string(model_id));
    if (it == m->models.end()) return 0.0;
    const double price_in = it->second.price_in;
    const double price_out = it->second.price_out;
    double total = static_cast<double>(usage.input) * price_in;
    total += static_cast<double>(usage.cache_read) * price_in * m->budget.cache_read_multiplier;
    total += static_cast<double>(usage.cache_write) * price_in * m->budget.cache_write_multiplier;
    total += static_cast<double>(usage.output) * price_out;
    return total / 1000000;
}

std::optional<std::string> match_model(const std::optional<std::string>& reported, const tiers::models::Manifest* manifest) {
    if (!reported || reported->empty()) return std::nullopt;
    const tiers::models::ManifestRef m(manifest);
    if (m->models.count(*reported)) return reported;
    std::optional<std::string> best;
    for (const auto& [id, model] : m->models) {
        if (reported->rfind(id, 0) == 0 && (!best || id.size() > best->size())) best = id;
    }
    return best;
}

}  // namespace zembrel::tiers::usage
