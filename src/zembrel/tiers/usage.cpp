#include "zembrel/tiers/usage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_scan.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::tiers::usage {

namespace {

std::int64_t token_count(const Row& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || json_values::is_empty(*it)) return 0;
    return json_values::to_integer(*it);
}

// A number member that JSON itself has (the scanner also takes NaN and Infinity).
bool plain_number(std::string_view raw) {
    return !raw.empty() && raw.front() != 'N' && raw.front() != 'I' && !raw.starts_with("-I");
}

// The value of an integer literal (`raw` of a number member) of 64 bits; none for a fraction, an
// exponent, NaN, Infinity or a value out of range.
std::optional<long long> integer_value(std::string_view raw) {
    const bool negative = raw.starts_with('-');
    const std::string_view digits = raw.substr(negative ? 1 : 0);
    // Up to 18 digits cannot overflow, so the common counts take a plain loop.
    if (digits.size() <= 18) {
        long long value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return negative ? -value : value;
    }
    if (!json_scan::is_integer_literal(raw)) return std::nullopt;
    long long whole = 0;
    const char* last = raw.data() + raw.size();
    const auto [end, error] = std::from_chars(raw.data(), last, whole);
    if (error != std::errc() || end != last) return std::nullopt;
    return whole;
}

// A cost the common way: absent, null, "", or a finite number (a zero of either sign is 0.0, as
// row_cost gives for an empty value). False for anything row_cost must judge.
bool plain_cost(const json_scan::Member& member, double& cost) {
    if (member.kind == json_scan::Kind::null) return cost = 0.0, true;
    if (member.kind == json_scan::Kind::string) return member.raw.empty() && (cost = 0.0, true);
    if (member.kind != json_scan::Kind::number) return false;
    if (const std::optional<long long> whole = integer_value(member.raw)) {
        cost = static_cast<double>(*whole);
    } else if (json_scan::is_integer_literal(member.raw)) {
        return false;  // beyond 64 bits
    } else {
        // The value strtod gives, as the parsed row holds it; one too large for a double is left to
        // the full parse.
        cost = json_scan::number_value(member.raw);
        if (!std::isfinite(cost)) return false;
    }
    if (cost == 0.0) cost = 0.0;
    return true;
}

// A token count the common way: absent, null, "" or an integer literal of 64 bits.
bool plain_count(const json_scan::Member& member, std::int64_t& count) {
    if (member.kind == json_scan::Kind::null) return count = 0, true;
    if (member.kind == json_scan::Kind::string) return member.raw.empty() && (count = 0, true);
    if (member.kind != json_scan::Kind::number) return false;
    const std::optional<long long> whole = integer_value(member.raw);
    if (!whole) return false;
    count = *whole;
    return true;
}

// The members of a ledger line that scan_row reads. Told apart by length first, since most members
// of a line are none of them.
enum class LedgerKey { other, role, cost, input, output, cache_read, cache_write };

LedgerKey ledger_key(std::string_view key) {
    switch (key.size()) {
        case 4:
            return key == "role" ? LedgerKey::role : key == "cost" ? LedgerKey::cost : LedgerKey::other;
        case 5:
            return key == "input" ? LedgerKey::input : LedgerKey::other;
        case 6:
            return key == "output" ? LedgerKey::output : LedgerKey::other;
        case 10:
            return key == "cache_read" ? LedgerKey::cache_read : LedgerKey::other;
        case 11:
            return key == "cache_write" ? LedgerKey::cache_write : LedgerKey::other;
        default:
            return LedgerKey::other;
    }
}

// Adds a ledger line of the common shape (plain ASCII: no escape, no control byte; one object of
// flat members, a text role, plain costs and counts, no member of these given twice) to `totals`
// without building a document; false, adding nothing, for any other line, which must be parsed in
// full. Taken this way such a line gives exactly what the parsed row would.
bool scan_row(std::string_view line, LedgerTotals& totals) {
    json_scan::ObjectReader reader(line);
    if (!reader.plain()) return false;
    json_scan::Member member;
    std::string_view role;
    bool has_role = false, has_cost = false;
    double cost = 0.0;
    std::int64_t tokens = 0;
    std::array<bool, 4> has_count{};  // input, output, cache_read, cache_write
    while (reader.next(member)) {
        if (member.kind == json_scan::Kind::array || member.kind == json_scan::Kind::object) return false;
        if (member.kind == json_scan::Kind::number && !plain_number(member.raw)) return false;
        const LedgerKey key = ledger_key(member.key);
        if (key == LedgerKey::role) {
            if (has_role || member.kind != json_scan::Kind::string) return false;
            has_role = true;
            role = member.raw;
        } else if (key == LedgerKey::cost) {
            if (has_cost || !plain_cost(member, cost)) return false;
            has_cost = true;
        } else if (key != LedgerKey::other) {
            const auto i = static_cast<std::size_t>(key) - static_cast<std::size_t>(LedgerKey::input);
            std::int64_t count = 0;
            if (has_count[i] || !plain_count(member, count)) return false;
            has_count[i] = true;
            tokens += count;
        }
    }
    if (!reader.valid()) return false;
    totals.add(role, has_role, cost, tokens);
    return true;
}

// A line as _read_jsonl takes it: an object row is added, any other line skipped.
void add_parsed_line(std::string_view line, LedgerTotals& totals) {
    if (!pyfmt::valid_utf8(line)) return;
    const Row row = Row::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!row.is_discarded() && row.is_object()) totals.add(row);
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
    CostSum sum;
    for (const double x : costs) sum.add(x);
    return sum.value();
}

void CostSum::add(double x) {
    const double t = total_ + x;
    if (std::fabs(total_) >= std::fabs(x)) {
        correction_ += (total_ - t) + x;
    } else {
        correction_ += (x - t) + total_;
    }
    total_ = t;
}

double CostSum::value() const {
    double total = total_;
    if (correction_ != 0.0 && std::isfinite(correction_)) total += correction_;
    return pyfmt::round(total, 6);
}

void LedgerTotals::add(const Row& row) {
    ++rows_;
    const auto it = row.find("role");
    const std::string role = it == row.end() ? "None" : json_values::py_str(*it);
    try {
        const double cost = row_cost(row);
        spend_.add(cost);
        by_role_[role] += cost;
    } catch (const std::exception&) {
        if (!cost_error_) cost_error_ = std::current_exception();
    }
    try {
        for (const char* key : {"input", "output", "cache_read", "cache_write"}) tokens_ += token_count(row, key);
    } catch (const std::exception&) {
        if (!token_error_) token_error_ = std::current_exception();
    }
}

void LedgerTotals::add(std::string_view role, bool has_role, double cost, std::int64_t tokens) {
    ++rows_;
    spend_.add(cost);
    // A ledger names few roles: found by a look along them, a key is built only for a new one.
    const std::string_view key = has_role ? role : std::string_view("None");
    const auto found = std::ranges::find_if(by_role_, [&](const auto& entry) { return entry.first == key; });
    if (found != by_role_.end()) {
        found->second += cost;
    } else {
        by_role_[std::string(key)] += cost;
    }
    tokens_ += tokens;
}

double LedgerTotals::spend() const {
    if (cost_error_) std::rethrow_exception(cost_error_);
    return spend_.value();
}

std::int64_t LedgerTotals::tokens() const {
    if (token_error_) std::rethrow_exception(token_error_);
    return tokens_;
}

nlohmann::ordered_map<std::string, double> LedgerTotals::spend_by_role() const {
    if (cost_error_) std::rethrow_exception(cost_error_);
    nlohmann::ordered_map<std::string, double> totals = by_role_;
    for (auto& [role, total] : totals) total = pyfmt::round(total, 6);
    return totals;
}

LedgerTotals LedgerTotals::read(const std::string& path) {
    LedgerTotals totals;
    files::LineReader lines(path);
    std::string_view line;
    while (lines.next(line)) {
        if (!line.empty() && !scan_row(line, totals)) add_parsed_line(line, totals);
    }
    // A ledger that cannot be read to its end counts as unreadable: no rows.
    if (lines.failed()) return LedgerTotals();
    return totals;
}

LedgerTotals read_ledger_totals(std::string_view root, const std::optional<std::string>& instance) {
    return LedgerTotals::read(state::usage_ledger_path(root, instance));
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
