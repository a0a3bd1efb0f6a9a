#include "zembrel/tiers/usage_record.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "zembrel/tiers/budget.hpp"
#include "zembrel/state/json_state.hpp"
#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::tiers::usage {

namespace {

using Json = nlohmann::ordered_json;

log::Logger logger() { return log::Logger("zembrel.usage"); }

// The offsets file's object; empty when it is missing, unreadable, not UTF-8 or not an object.
Json read_offsets(const std::string& path) {
    std::optional<Json> value;
    try {
        value = state::json_state::read(path);
    } catch (const Error&) {
        return Json::object();
    }
    return value && value->is_object() ? *value : Json::object();
}

// True when the offsets file is there but holds no JSON object: its last write was cut short by
// a crash of the machine (the file is not synced), leaving it empty or holding zeros or a part.
bool offsets_lost(const std::string& path) {
    if (!files::exists(path)) return false;
    try {
        const std::optional<Json> value = state::json_state::read(path);
        return !value || !value->is_object();
    } catch (const Error&) {
        return true;
    }
}

std::optional<std::string> text_member(const Json& payload, const char* key) {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

struct Group {
    std::int64_t calls = 0;
    TokenCounts counts;
};

// The offset stored for `transcript` when the file holds it exactly as it would be written.
std::optional<std::int64_t> stored_offset(const std::string& path, const std::string& transcript) {
    const Json offsets = read_offsets(path);
    const auto it = offsets.find(transcript);
    if (it == offsets.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const std::uint64_t offset = it->get<std::uint64_t>();
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(offset);
    }
    const std::int64_t offset = it->get<std::int64_t>();
    if (offset < 0) return std::nullopt;
    return offset;
}

}  // namespace

std::int64_t _read_offset(const std::string& path, const std::string& transcript) {
    const Json offsets = read_offsets(path);
    const auto it = offsets.find(transcript);
    if (it == offsets.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        const std::uint64_t offset = it->get<std::uint64_t>();
        return static_cast<std::int64_t>(std::min<std::uint64_t>(offset, std::numeric_limits<std::int64_t>::max()));
    }
    const std::int64_t offset = it->get<std::int64_t>();
    return offset < 0 ? 0 : offset;
}

void _write_offset(const std::string& path, const std::string& transcript, std::int64_t offset) {
    // Not synced: every turn's end rewrites it, and syncing it was most of a Stop's own cost. A
    // crash can leave it empty or torn; the next turn then counts nothing (see _record_turn).
    state::json_state::set_member(path, transcript, offset, {.invalid_text_as_empty = true, .durable = false});
}

void _append(const std::string& path, const Rows& rows) {
    std::string lines;
    for (const Row& row : rows) lines += json_out::dump(row, json_out::Style::compact) + "\n";
    state::append_state_record(path, lines);
}

Rows _rows_for_turn(const std::vector<agents::Usage>& calls, const RowContext& context) {
    const tiers::models::ManifestRef manifest(context.manifest);
    std::vector<std::string> order;
    std::unordered_map<std::string, Group> groups;
    for (const agents::Usage& call : calls) {
        std::string model = match_model(call.model, manifest.get()).value_or("");
        if (model.empty()) model = call.model;
        auto [it, inserted] = groups.try_emplace(model);
        if (inserted) order.push_back(model);
        Group& group = it->second;
        group.calls += 1;
        group.counts.input += call.input;
        group.counts.output += call.output;
        group.counts.cache_read += call.cache_read;
        group.counts.cache_write += call.cache_write;
    }

    const auto tune_model = context.tune.find("model");
    const auto tune_effort = context.tune.find("effort");
    Rows rows;
    for (const std::string& model : order) {
        const Group& group = groups.at(model);
        const bool tuned = tune_model != context.tune.end() && tune_model->second == model &&
                           tune_effort != context.tune.end();
        Row row = Json::object();
        row["ts"] = context.ts;
        row["instance"] = optional_text(context.instance);
        row["session"] = optional_text(context.session_id);
        row["role"] = context.role;
        row["model"] = model;
        row["effort"] = tuned ? Json(tune_effort->second) : Json(nullptr);
        row["size"] = optional_text(context.size);
        row["calls"] = group.calls;
        row["input"] = group.counts.input;
        row["output"] = group.counts.output;
        row["cache_read"] = group.counts.cache_read;
        row["cache_write"] = group.counts.cache_write;
        row["cost"] = pyfmt::round(cost_of(model, group.counts, manifest.get()), 6);
        rows.push_back(std::move(row));
    }
    return rows;
}

Rows _record_turn(std::string_view root, const std::optional<std::string>& instance, const Turn& turn) {
    if (!turn.payload.is_object()) return {};
    const std::optional<std::string> session_id = text_member(turn.payload, "session_id");
    const std::optional<std::string> transcript_path = text_member(turn.payload, "transcript_path");
    const std::string offsets_path = state::usage_offsets_path(root, instance, turn.role);

    std::string key;
    if (transcript_path && !transcript_path->empty()) {
        key = *transcript_path;
    } else if (session_id && !session_id->empty()) {
        key = *session_id;
    } else {
        return {};
    }

    const std::optional<std::int64_t> stored = stored_offset(offsets_path, key);
    const bool lost = !stored && offsets_lost(offsets_path);
    const std::optional<agents::UsageSlice> slice =
        turn.usage_since(session_id, transcript_path, stored ? *stored : _read_offset(offsets_path, key));
    if (!slice) return {};
    // Stored before any row is written: if writing the rows fails, these calls are lost rather
    // than counted twice. A stop that read nothing new leaves the file as it is: rewriting the
    // same offset (a lock and a sync) at every turn's end was most of a quiet stop's own work.
    if (slice->offset != stored) _write_offset(offsets_path, key, slice->offset);
    // Offsets lost to a crash would read as 0 and count every turn of every transcript again:
    // the turns since the last offset that reached the disk go uncounted instead, at most once.
    if (lost) {
        logger().warning(pyfmt::format("The usage offsets of '%s' were lost; this turn's calls are not counted",
                                       {turn.role}));
        return {};
    }
    if (slice->calls.empty()) return {};

    const tiers::SessionRef session{std::string(root), instance};
    RowContext context{turn.role, instance, session_id, {}, std::nullopt, nullptr, 0.0};
    context.tune = tiers::read_pane_tune(session, turn.role);
    context.size = tiers::budget::read_size(session);
    const tiers::models::ManifestPtr manifest = tiers::models::load();
    context.manifest = manifest.get();
    context.ts = (turn.clock ? *turn.clock : clock::real()).wall();
    Rows rows = _rows_for_turn(slice->calls, context);

    _append(state::usage_ledger_path(root, instance), rows);
    _append(state::usage_history_path(root), rows);
    return rows;
}

Rows record_turn(std::string_view root, const std::optional<std::string>& instance, const Turn& turn) {
    try {
        return _record_turn(root, instance, turn);
    } catch (const std::exception& error) {
        logger().warning_with_traceback(pyfmt::format("Could not record usage for '%s'", {turn.role}), error);
        return {};
    }
}

}  // namespace zembrel::tiers::usage
