/*
 * Changes a single setting in one of two TOML files, chosen by the key's first segment.
 * set_config_value goes from cheap checks to the edit: namespace, value, then whether the key
 * names a table, and only after these is the file opened and changed under its lock. The order
 * decides which message a key with several faults gets. Values are stored as strings except
 * launch.isolate, which becomes a boolean.
 */
#include "zembrel/config/set.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "zembrel/config/config.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/config/writer.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::config {

namespace {

// The result points into KEY_ROUTES, so it is not the caller's to free; null means an unknown
// namespace.
const KeyRoute* route_of(std::string_view segment) {
    for (const KeyRoute& route : KEY_ROUTES) {
        if (route.segment == segment) return &route;
    }
    return nullptr;
}

template <typename Names>
std::string sorted_list(const Names& names) {
    // The set sorts the names and drops repeats, which keeps the messages stable whatever order
    // the tables are in. Its views borrow from `names`.
    return strings::join(std::set<std::string_view>(names.begin(), names.end()));
}

}  // namespace

void _validate_config_value(std::string_view key, std::string_view value) {
    const std::string quoted = "'" + std::string(value) + "'";
    if (key == "agent.default") {
        _validate_agent_name(value);
    } else if (key == "terminal.backend") {
        if (std::find(KNOWN_TERMINAL_BACKENDS.begin(), KNOWN_TERMINAL_BACKENDS.end(), value) ==
            KNOWN_TERMINAL_BACKENDS.end()) {
            throw InvalidValue("Unknown terminal backend " + quoted + ". Known backends: " +
                               sorted_list(KNOWN_TERMINAL_BACKENDS));
        }
    } else if (key == "launch.isolate") {
        if (value != "true" && value != "false") {
            throw InvalidValue("Invalid value " + quoted + " for 'launch.isolate'. Expected 'true' or 'false'.");
        }
    } else if (key.rfind("roles.", 0) == 0) {
        // True only when the key starts with "roles.", so `agents.codex.roles.reviewer` is not
        // checked here.
        if (std::find(TIER_NAMES.begin(), TIER_NAMES.end(), value) == TIER_NAMES.end()) {
            throw InvalidValue("Unknown tier " + quoted + " for '" + std::string(key) + "'. Known tiers: " +
                               sorted_list(TIER_NAMES));
        }
    }
}

std::string _route_path(std::string_view segment) {
    const KeyRoute* route = route_of(segment);
    // set_config_value has already refused unknown segments, so this concerns direct callers.
    if (route == nullptr) throw MissingKey(std::string(segment));
    return route->file == "config" ? config_path() : user_templates_path();
}

void set_config_value(std::string_view key, std::string_view value) {
    // Without a dot, find gives npos and the whole key is the segment: "agent.default" and "agent"
    // both yield "agent".
    const std::string_view segment = key.substr(0, key.find('.'));
    if (route_of(segment) == nullptr) {
        std::vector<std::string_view> namespaces;
        for (const KeyRoute& route : KEY_ROUTES) namespaces.push_back(route.segment);
        throw InvalidValue("Unknown config key '" + std::string(key) +
                           "'. Settable namespaces: " + sorted_list(namespaces));
    }
    _validate_config_value(key, value);
    const std::string path = _route_path(segment);
    // Builds the exception and leaves the throwing to the caller, so both refusals share one
    // wording.
    const auto refuse = [&](std::string_view why) {
        return InvalidValue("Cannot set '" + std::string(key) + "' in '" + path + "': " + std::string(why));
    };
    // A text stored where a table belongs makes every key under it unsettable until the file is
    // mended by hand, so such a key is refused even while the table does not exist yet.
    if (names_config_table(key)) throw refuse(toml_edit::NAMES_A_TABLE);
    // Read, set and written under the file's lock: a concurrent `config set` of another key
    // waits instead of being overwritten by this one.
    bool edited = false;
    // `edited` tells where a SyntaxError came from. While it is false, the file itself could not
    // be parsed and the message names its path; once the callback has run, that explanation would
    // be wrong, so the error passes on unchanged.
    try {
        config::writer::edit_document(path, [&](toml_edit::Document& document) {
            edited = true;
            try {
                // A switch is written as the boolean its readers (and the user's eye) expect.
                if (key == "launch.isolate") {
                    // Comparing with "true" is enough, because validation let through only "true"
                    // and "false".
                    config::writer::set_boolean_in_document(document, key, value == "true");
                } else {
                    config::writer::set_in_document(document, key, value);
                }
            } catch (const toml_edit::ShapeError& error) {
                // Thrown from inside the callback, so edit_document is left before it can write
                // the file.
                throw refuse(error.what());
            }
            return true;
        });
    } catch (const toml_edit::SyntaxError& error) {
        if (edited) throw;
        throw InvalidValue("Invalid TOML in '" + path + "': " + error.what());
    }
}

// Walks key and pattern side by side, one segment at a time. A pattern like `agents.*.tiers`
// matches `agents.codex.tiers`, but not `agents.codex.tiers.deep`, which is a key inside that
// table.
bool names_config_table(std::string_view key) {
    for (const std::string_view pattern : CONFIG_TABLES) {
        std::string_view rest = key;
        std::string_view want = pattern;
        bool match = true;
        while (match) {
            const std::size_t key_dot = rest.find('.');
            const std::size_t want_dot = want.find('.');
            const std::string_view segment = rest.substr(0, key_dot);
            const std::string_view expected = want.substr(0, want_dot);
            // The star stands for exactly one segment, and an empty one, as in `agents..tiers`,
            // does not satisfy it.
            match = expected == "*" ? !segment.empty() : segment == expected;
            // Both sides must run out at the same segment; otherwise one is merely a prefix of the
            // other.
            if ((key_dot == std::string_view::npos) != (want_dot == std::string_view::npos)) match = false;
            // Leaving with `match` still true means that the last segments agreed, hence a full
            // match.
            if (!match || key_dot == std::string_view::npos) break;
            rest.remove_prefix(key_dot + 1);
            want.remove_prefix(want_dot + 1);
        }
        if (match) return true;
    }
    return false;
}

}  // namespace zembrel::config
