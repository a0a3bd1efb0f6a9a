/*
 * Condenses a project's usage history into sums and derives budgets and hop costs from them. Lines
 * from the file pass through scan_row and parsed documents through fill_row; both fill the same
 * reusable Row, which add() folds into spends per size and session and into costs per model and
 * effort. session_spends and mean_cost then answer from those sums alone. estimate and hop_cost
 * prefer these recorded figures and fall back on the manifest when there are too few.
 */
#include "zembrel/tiers/budget_estimate.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>

#include "zembrel/tiers/models_ladder.hpp"
#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_scan.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::tiers::budget {

// The fields of one row the budget looks at. Reused from line to line, so scanning a large
// history allocates almost nothing: a text is a view into the line, or into its own buffer when
// it had to be decoded or converted.
struct SpendHistory::Row {
    // The distinction matters in add(): an absent cost still counts as a turn costing 0, while
    // `other` discards the whole row.
    enum class CostKind { absent, number, other };  // absent: missing or null
    bool has_instance = false;                       // present and not null
    bool instance_is_text = false;
    std::string_view instance;  // its text form
    bool has_size = false, has_model = false, has_effort = false;  // present as text
    // Meaningful only while the matching flag is set, and only until the next line is read, since
    // they may point into that line.
    std::string_view size, model, effort;
    std::string instance_buffer, size_buffer, model_buffer, effort_buffer;
    bool effort_is_other = false;  // neither text nor null: equals no rung's effort
    CostKind cost_kind = CostKind::absent;
    double cost = 0.0;

    // Resets the flags and the cost but leaves the views and buffers as they were, so the buffers
    // keep their capacity. Test the has_ flag before reading a view.
    void clear() {
        has_instance = instance_is_text = has_size = has_model = has_effort = effort_is_other = false;
        cost_kind = CostKind::absent;
        cost = 0.0;
    }
};

namespace {

using Row = SpendHistory::Row;

// The text of a string member: the line's own bytes unless it holds escapes.
void assign_text(std::string_view& out, std::string& buffer, const json_scan::Member& member) {
    if (member.escaped) {
        buffer = json_scan::decode_string(member.raw);
        out = buffer;
    } else {
        out = member.raw;
    }
}

// The members of a history line that scan_row reads, told apart by length first: most members of
// a line are none of them.
enum class HistoryKey { other, instance, size, model, effort, cost };

// A new key must go under the case of its own length, or it will not be recognised.
HistoryKey history_key(std::string_view key) {
    switch (key.size()) {
        case 4:
            return key == "size" ? HistoryKey::size : key == "cost" ? HistoryKey::cost : HistoryKey::other;
        case 5:
            return key == "model" ? HistoryKey::model : HistoryKey::other;
        case 6:
            return key == "effort" ? HistoryKey::effort : HistoryKey::other;
        case 8:
            return key == "instance" ? HistoryKey::instance : HistoryKey::other;
        default:
            return HistoryKey::other;
    }
}

// One history line scanned into `row`; false when the line is not a JSON object.
bool scan_row(std::string_view line, Row& row) {
    row.clear();
    json_scan::ObjectReader reader(line);
    json_scan::Member member;
    // When a key is repeated, the last one wins, because each case sets its flags afresh: a size
    // of "a" followed by a null size leaves has_size false.
    while (reader.next(member)) {
        const bool text = member.kind == json_scan::Kind::string;
        const bool null = member.kind == json_scan::Kind::null;
        switch (history_key(member.key)) {
            case HistoryKey::instance:
                row.has_instance = !null;
                row.instance_is_text = text;
                if (text) {
                    assign_text(row.instance, row.instance_buffer, member);
                } else if (!null) {
                    // A value that is not text is grouped by its raw bytes, so the number 7 and
                    // the text "7" fall into one session. instance_is_text keeps them
                    // distinguishable.
                    row.instance = member.raw;
                }
                break;
            case HistoryKey::size:
                row.has_size = text;
                if (text) assign_text(row.size, row.size_buffer, member);
                break;
            case HistoryKey::model:
                row.has_model = text;
                if (text) assign_text(row.model, row.model_buffer, member);
                break;
            case HistoryKey::effort:
                row.has_effort = text;
                // A null effort is treated like a missing one and matches a rung without effort.
                row.effort_is_other = !text && !null;
                if (text) assign_text(row.effort, row.effort_buffer, member);
                break;
            case HistoryKey::cost: {
                const bool number = member.kind == json_scan::Kind::number;
                row.cost_kind = null ? Row::CostKind::absent : number ? Row::CostKind::number : Row::CostKind::other;
                row.cost = number ? json_scan::number_value(member.raw) : 0.0;
                break;
            }
            case HistoryKey::other:
                break;
        }
    }
    // Validity is known only once the members have been read, so on false the row may be partly
    // filled and must be dropped.
    return reader.valid();
}

// The counterpart of scan_row for parsed documents. The two must classify fields alike, or the
// same history would give different budgets depending on how it was loaded.
void fill_row(const tiers::usage::Row& parsed, Row& row) {
    row.clear();
    if (const auto it = parsed.find("instance"); it != parsed.end() && !it->is_null()) {
        row.has_instance = true;
        row.instance_is_text = it->is_string();
        row.instance_buffer = json_values::py_str(*it);
        row.instance = row.instance_buffer;
    }
    const auto text = [&](const char* key, bool& has, std::string_view& out, std::string& buffer) {
        const auto it = parsed.find(key);
        has = it != parsed.end() && it->is_string();
        // The view is taken from the buffer after the assignment; viewing the string returned by
        // get() directly would leave it dangling.
        if (has) out = buffer = it->get<std::string>();
    };
    text("size", row.has_size, row.size, row.size_buffer);
    text("model", row.has_model, row.model, row.model_buffer);
    text("effort", row.has_effort, row.effort, row.effort_buffer);
    if (const auto it = parsed.find("effort"); it != parsed.end() && !it->is_null() && !it->is_string()) {
        row.effort_is_other = true;
    }
    if (const auto it = parsed.find("cost"); it != parsed.end() && !it->is_null()) {
        // nlohmann::json does not count a boolean as a number, so a cost of true becomes `other`.
        row.cost_kind = it->is_number() ? Row::CostKind::number : Row::CostKind::other;
        if (it->is_number()) row.cost = it->get<double>();
    }
}

// Takes a copy because it sorts. The list must not be empty, or the even branch would index before
// its start. For 4, 1, 3, 2 the result is 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

// The pointers lead into the containers of one history, so a Recent must not be reused with
// another. A null pointer means that no group is chosen yet, whatever the stored names hold.
struct SpendHistory::Recent {
    std::string size;
    std::string instance;
    SizeSessions* sizes = nullptr;
    Session* session = nullptr;  // of `instance` among `sizes`
    std::string model;
    std::optional<std::string> effort;
    Costs* costs = nullptr;
};

SpendHistory SpendHistory::read(std::string_view root) {
    SpendHistory history;
    files::LineReader lines(state::usage_history_path(root));
    Row row;
    Recent recent;
    std::string_view line;
    while (lines.next(line)) {
        // The row may view the line's bytes, so add() has to copy what it keeps before the next
        // line is fetched.
        if (scan_row(line, row)) history.add(row, recent);
    }
    // A history that cannot be read to its end counts as unreadable.
    return lines.failed() ? SpendHistory() : history;
}

SpendHistory SpendHistory::of(const tiers::usage::Rows& rows) {
    SpendHistory history;
    Row row;
    Recent recent;
    for (const tiers::usage::Row& parsed : rows) {
        fill_row(parsed, row);
        history.add(row, recent);
    }
    return history;
}

// Starts with an empty Recent, so each call looks its groups up again. The sums come out the same
// as with a shared one.
void SpendHistory::add(const Row& row) {
    Recent recent;
    add(row, recent);
}

void SpendHistory::add(const Row& row, Recent& recent) {
    if (row.cost_kind == Row::CostKind::other) return;
    if (row.has_size && row.has_instance) {
        // The containers never move what they hold, so the pointers stay good as they grow.
        if (recent.sizes == nullptr || recent.size != row.size) {
            recent.sizes = &by_size_[std::string(row.size)];
            recent.size = row.size;
            // Sessions are kept per size, so the same instance under a new size needs its own
            // entry. Keeping the old pointer would add the cost to the previous size.
            recent.session = nullptr;
        }
        if (recent.session == nullptr || recent.instance != row.instance) {
            SizeSessions& sizes = *recent.sizes;
            // The index stores positions in the deque. The size taken before the push is the new
            // session's position: with two sessions present, the third gets 2. The deque thereby
            // keeps the order of first appearance.
            const auto [it, inserted] = sizes.index.try_emplace(std::string(row.instance), sizes.sessions.size());
            if (inserted) sizes.sessions.push_back(Session{.instance = std::string(row.instance)});
            recent.session = &sizes.sessions[it->second];
            recent.instance = row.instance;
        }
        Session& session = *recent.session;
        session.all.add(row.cost);
        ++session.all_count;
        if (!row.instance_is_text) {
            session.untexted.add(row.cost);
            ++session.untexted_count;
        }
    }
    // Independent of the block above: a row without size or instance still counts towards its
    // rung. Missing and zero costs are left out, as they would pull the mean down.
    if (row.has_model && !row.effort_is_other && row.cost_kind == Row::CostKind::number && row.cost != 0.0) {
        // Comparing has_value() first makes the dereference valid, and keeps a missing effort
        // apart from an empty text.
        const bool same_rung = recent.costs != nullptr && recent.model == row.model &&
                               recent.effort.has_value() == row.has_effort && (!row.has_effort || *recent.effort == row.effort);
        if (!same_rung) {
            recent.model = row.model;
            recent.effort = row.has_effort ? std::optional<std::string>(row.effort) : std::nullopt;
            recent.costs = &by_rung_[{recent.model, recent.effort}];
        }
        recent.costs->sum += row.cost;
        recent.costs->count += 1;
    }
}

std::vector<double> SpendHistory::session_spends(const std::string& size,
                                                 const std::optional<std::string>& exclude_instance) const {
    std::vector<double> spends;
    const auto sizes = by_size_.find(size);
    if (sizes == by_size_.end()) return spends;
    for (const Session& session : sizes->second.sessions) {
        // The excluded session is not skipped outright, as its rows with a non-text instance
        // remain. With four text rows and three numeric ones, the count is 3 and the spend is that
        // of those three.
        const bool excluded = exclude_instance && session.instance == *exclude_instance;
        const std::size_t count = excluded ? session.untexted_count : session.all_count;
        if (count >= MIN_SESSION_TURNS) spends.push_back((excluded ? session.untexted : session.all).value());
    }
    return spends;
}

std::optional<double> SpendHistory::mean_cost(const tiers::models::Rung& rung, std::int64_t min_samples) const {
    const auto it = by_rung_.find({rung.model, rung.effort});
    const std::int64_t count = it == by_rung_.end() ? 0 : it->second.count;
    // The test for zero covers a rung that was not found and a division by zero, even when
    // min_samples is 0 or negative.
    if (count == 0 || count < min_samples) return std::nullopt;
    return it->second.sum / static_cast<double>(count);
}

Estimate estimate(std::string_view root, const std::string& size, const EstimateOptions& options) {
    const tiers::models::ManifestPtr manifest = tiers::models::load();
    // Declared outside the condition so that it outlives the reference below. A history passed in
    // is used in place, not copied.
    SpendHistory read;
    if (!options.history) read = SpendHistory::read(root);
    const SpendHistory& history = options.history ? *options.history : read;

    const std::vector<double> totals = history.session_spends(size, options.exclude_instance);
    const int samples = static_cast<int>(totals.size());
    // The emptiness test protects median() when min_history is 0 or less.
    if (!totals.empty() && samples >= manifest->budget.min_history) {
        // The median keeps one unusual session from moving the budget much: spends of 2, 3 and 10
        // give 3, and so a budget of 4.5.
        return Estimate{pyfmt::round(median(totals) * HISTORY_HEADROOM, 4), "history", samples};
    }
    // Reached with too few sessions; `samples` still reports how many qualified. For a size
    // without a default the budget is 0.0, which any positive projection exceeds, though only as
    // advisory.
    const auto fallback = manifest->budget.defaults.find(size);
    return Estimate{fallback == manifest->budget.defaults.end() ? 0.0 : fallback->second, "default", samples};
}

double hop_cost(const tiers::models::Rung& rung, const SpendHistory& history, const tiers::models::Manifest* manifest) {
    const tiers::models::ManifestRef m(manifest);
    // Recorded costs at a rung come from all sessions, the current one included; the exclusion in
    // estimate() does not apply here.
    if (const std::optional<double> recorded = history.mean_cost(rung, m->budget.min_samples)) return *recorded;
    return tiers::models::expected_cost(rung, m.get());
}

// Groups all the rows anew on each call. To price several rungs, build one SpendHistory and use
// the overload above.
double hop_cost(const tiers::models::Rung& rung, const tiers::usage::Rows& history, const tiers::models::Manifest* manifest) {
    return hop_cost(rung, SpendHistory::of(history), manifest);
}

std::vector<std::string> chain(std::string_view destination_role) {
    std::vector<std::string> roles;
    for (const std::string_view role : state::next_role_chain(destination_role)) roles.emplace_back(role);
    // Guarantees at least one entry, so a role outside the pipeline is still priced as a single
    // hop.
    if (roles.empty()) roles.emplace_back(destination_role);
    return roles;
}

}  // namespace zembrel::tiers::budget
