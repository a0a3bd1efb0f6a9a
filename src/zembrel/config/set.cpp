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

const KeyRoute* route_of(std::string_view segment) {
    for (const KeyRoute& route : KEY_ROUTES) {
        if (route.segment == segment) return &route;
    }
    return nullptr;
}

template <typename Names>
std::string sorted_list(const Names& names) {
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
        if (std::find(TIER_NAMES.begin(), TIER_NAMES.end(), value) == TIER_NAMES.end()) {
            throw InvalidValue("Unknown tier " + quoted + " for '" + std::string(key) + "'. Known tiers: " +
                               sorted_list(TIER_NAMES));
        }
    }
}

std::string _route_path(std::string_view segment) {
    const KeyRoute* route = route_of(segment);
    if (route == nullptr) throw MissingKey(std::string(segment));
    return route->file == "config" ? config_path() : user_templates_path();
}

void set_config_value(std::string_view key, std::string_view value) {
    const std::string_view segment = key.substr(0, key.find('.'));
    if (route_of(segment) == nullptr) {
        std::vector<std::string_view> namespaces;
        for (const KeyRoute& route : KEY_ROUTES) namespaces.push_back(route.segment);
        throw InvalidValue("Unknown config key '" + std::string(key) +
                           "'. Settable namespaces: " + sorted_list(namespaces));
    }
    _validate_config_value(key, value);
    const std::string path = _route_path(segment);
    std::optional<toml_edit::Document> document;
    if (files::exists(path)) {
        try {
            document.emplace(config::writer::read_document(path));
        } catch (const toml_edit::SyntaxError& error) {
            throw InvalidValue("Invalid TOML in '" + path + "': " + error.what());
        }
    } else {
        document.emplace("");
    }
    try {
        config::writer::set_in_document(*document, key, value);
    } catch (const toml_edit::ShapeError& error) {
        throw InvalidValue("Cannot set '" + std::string(key) + "' in '" + path + "': " + error.what());
    }
    config::writer::write_document(path, *document);
}

}  // namespace zembrel::config
