/*
 * Reads and writes the two per-session JSON files that hold tier overrides and pane tunes, with
 * the locking and replacing left to the JSON state helper. Both setters turn file-system errors
 * into warnings, so a caller is not told that a value was not stored. The readers accept odd
 * content and return what they can use. wanted_tune is shared by set_pane_tune and is_noop_retune,
 * so what gets recorded and what gets compared follow the same rule for empty values.
 */
#include "zembrel/tiers/session.hpp"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "zembrel/state/json_state.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::tiers {

namespace {

using Json = nlohmann::ordered_json;

log::Logger logger() { return log::Logger("zembrel.tiers"); }

}  // namespace

RoleValues read_overrides(const SessionRef& session) {
    RoleValues overrides;
    // Outside saver mode the file is not even opened, so overrides stored earlier have no effect
    // but stay on disk.
    if (!state::saver_active(session.root, session.instance)) return overrides;
    const std::optional<Json> parsed = state::json_state::read(state::tier_overrides_path(session.root, session.instance));
    if (!parsed || !parsed->is_object()) return overrides;
    for (const auto& [role, value] : parsed->items()) {
        // A value that is not text cannot be a tier; its bracketed JSON form can never equal one.
        overrides[role] = value.is_string() ? value.get<std::string>()
                                            : "<" + json_out::dump(value, json_out::Style::compact) + ">";
    }
    return overrides;
}

void set_override(const SessionRef& session, const std::string& role, const std::string& tier) {
    try {
        state::json_state::set_member(state::tier_overrides_path(session.root, session.instance), role, tier);
    } catch (const OsError&) {
        logger().warning(
            pyfmt::format("Failed to persist tier override '%s'='%s' for '%s'", {role, tier, session.root}));
    }
}

void clear_overrides(const SessionRef& session) {
    const std::string path = state::tier_overrides_path(session.root, session.instance);
    files::remove_if_exists(path);
}

PaneTune read_pane_tune(const SessionRef& session, const std::string& role) {
    PaneTune tune;
    std::optional<Json> parsed;
    try {
        // Unlike read_overrides, a file-system error here counts as no recorded tune and does not
        // reach the caller.
        parsed = state::json_state::read(state::pane_tune_path(session.root, session.instance));
    } catch (const OsError&) {
        return tune;
    }
    if (!parsed || !parsed->is_object()) return tune;
    const auto entry = parsed->find(role);
    if (entry == parsed->end() || !entry->is_object()) return tune;
    // Other keys in the entry are ignored, and a value that is not text is skipped without
    // discarding the other one.
    for (const char* key : {"model", "effort"}) {
        const auto it = entry->find(key);
        if (it != entry->end() && it->is_string()) tune[key] = it->get<std::string>();
    }
    return tune;
}

namespace {

// The tune a retune names: "model" and "effort" where they are non-empty text, in that order.
Json wanted_tune(const std::optional<std::string>& model, const std::optional<std::string>& effort) {
    // Starts as an object because a default JSON value is null; with neither value named, the
    // entry is then recorded as an empty object, which read_pane_tune reads as an empty tune.
    Json tune = Json::object();
    if (model && !model->empty()) tune["model"] = *model;
    if (effort && !effort->empty()) tune["effort"] = *effort;
    return tune;
}

}  // namespace

void set_pane_tune(const SessionRef& session, const std::string& role, const std::optional<std::string>& model,
                   const std::optional<std::string>& effort) {
    try {
        // The entry is replaced whole, not merged: after model "a" with effort "high", recording
        // only effort "low" drops the model.
        state::json_state::set_member(state::pane_tune_path(session.root, session.instance), role, wanted_tune(model, effort));
    } catch (const OsError&) {
        logger().warning(pyfmt::format("Failed to record pane tune for '%s' in '%s'", {role, session.root}));
    }
}

bool is_noop_retune(const PaneTune& current, const std::optional<std::string>& model,
                    const std::optional<std::string>& effort) {
    const Json wanted = wanted_tune(model, effort);
    // Without this test the loop would have nothing to compare and the function would answer true.
    if (wanted.empty()) return false;
    for (const auto& [key, value] : wanted.items()) {
        const auto it = current.find(key);
        // Only the named values count. With a current effort of "high", asking for "high" alone
        // changes nothing, whatever the model is; asking for a model that is not recorded counts
        // as a change.
        if (it == current.end() || it->second != value.get<std::string>()) return false;
    }
    return true;
}

}  // namespace zembrel::tiers
