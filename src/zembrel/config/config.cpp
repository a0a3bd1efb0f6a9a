/*
 * Answers each settings question from a chain of sources: an environment variable where the
 * setting has one, then a key in config.toml, then a built-in default or, for the agent, what is
 * installed. The nodes that table_at and value_at return point into the parsed document, so each
 * function keeps the document in a local until the value is copied out. Strictness differs by
 * setting: an unknown backend or agent and a bad persistence interval raise InvalidValue, while
 * autocompact and design paths pass over bad values. load_agent and resolve_agent_status walk a
 * similar chain, the first strictly, the second leniently.
 */
#include "zembrel/config/config.hpp"

#include <algorithm>
#include <cstdlib>

#include "zembrel/agents/names.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/config/toml.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::config {

namespace {

// A given map replaces the process environment entirely; a name missing from it is not looked up
// there. A variable set to "" comes back as an empty text, not as none, and the callers differ on
// it: the backend and agent readers treat it as unset, the isolation reader as false.
std::optional<std::string> env_value(const Env* env, std::string_view name) {
    if (env != nullptr) {
        const auto found = env->find(name);
        if (found == env->end()) return std::nullopt;
        return found->second;
    }
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}


bool is_known_backend(std::string_view name) {
    return std::find(KNOWN_TERMINAL_BACKENDS.begin(), KNOWN_TERMINAL_BACKENDS.end(), name) !=
           KNOWN_TERMINAL_BACKENDS.end();
}

bool is_known_agent(std::string_view name) {
    return std::find(agents::AGENT_PRIORITY.begin(), agents::AGENT_PRIORITY.end(), name) != agents::AGENT_PRIORITY.end();
}

// A text's verdict under the isolation rule: false for "0", "false" and "" (stripped, lower-cased).
bool isolate_text(std::string_view text) {
    // " FALSE " folds to "false" and gives false, while "no" matches nothing here and gives true.
    std::string folded = pyfmt::strip(text);
    // The lambda takes unsigned char because tolower is undefined for negative char values, which
    // non-ASCII bytes can be.
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return !(folded == "0" || folded == "false" || folded.empty());
}

std::vector<std::string> detected_agents(const AgentOptions& options) {
    // A list that is given but empty still counts as an answer, namely that nothing is installed;
    // detection does not run then.
    if (options.detected) return *options.detected;
    return options.detect ? options.detect() : agents::detect_usable_agents();
}

}  // namespace

std::string config_path() { return paths::join(paths::home_dir(), ".config", "zembrel", "config.toml"); }

std::string user_templates_path() { return paths::join(paths::home_dir(), ".config", "zembrel", "templates.toml"); }

std::string load_terminal_backend(const ReadOptions& options) {
    if (const auto value = env_value(options.env, "ZEMBREL_TERMINAL"); value && !value->empty()) {
        if (is_known_backend(*value)) return *value;
        throw InvalidValue(strings::unknown_message("ZEMBREL_TERMINAL", *value, "backends", KNOWN_TERMINAL_BACKENDS));
    }
    const std::string path = options.path.value_or(config_path());
    const std::optional<toml::table> doc = read_toml(path);
    if (!doc) return std::string(DEFAULT_TERMINAL_BACKEND);
    const toml::node* backend = value_at(table_at(&*doc, {"terminal"}), "backend");
    if (backend == nullptr) return std::string(DEFAULT_TERMINAL_BACKEND);
    // A missing key gave the default above, but a key that is present must be right: a number or
    // an unknown name falls through to the error.
    if (const std::string* name = text_of(backend); name != nullptr && is_known_backend(*name)) return *name;
    throw InvalidValue("Unknown terminal backend '" + value_str(*backend) + "' in '" + path +
                       "'. Known backends: " + strings::join(KNOWN_TERMINAL_BACKENDS));
}

std::string load_tmux_viewer(const ReadOptions& options) {
    const std::optional<toml::table> doc = read_toml(options.path.value_or(config_path()));
    const toml::node* viewer = doc ? value_at(table_at(&*doc, {"terminal", "tmux"}), "viewer") : nullptr;
    // A false or empty value counts as unset; another value that is not a text is passed on in its
    // text form.
    if (viewer == nullptr || !truthy(*viewer)) return std::string(DEFAULT_TMUX_VIEWER);
    return value_str(*viewer);
}

TmuxPersistence load_tmux_persistence(const ReadOptions& options) {
    const std::string path = options.path.value_or(config_path());
    const std::optional<toml::table> doc = read_toml(path);
    // Starts out with the defaults, and each key replaces only its own field, so setting persist
    // alone keeps the 15 minutes.
    TmuxPersistence result;
    if (!doc) return result;
    const toml::table* tmux = table_at(&*doc, {"terminal", "tmux"});
    if (const toml::node* persist = value_at(tmux, "persist")) result.persist = truthy(*persist);
    if (const toml::node* interval = value_at(tmux, "persist_interval_minutes")) {
        const std::optional<long long> minutes = to_int(*interval);
        if (!minutes) {
            throw InvalidValue("Invalid persist_interval_minutes '" + value_str(*interval) + "' in '" + path +
                               "': expected a whole number of minutes");
        }
        result.interval_minutes = *minutes;
    }
    return result;
}

bool load_launch_isolate(const ReadOptions& options) {
    if (const auto value = env_value(options.env, "ZEMBREL_ISOLATE")) return isolate_text(*value);
    const std::optional<toml::table> doc = read_toml(options.path.value_or(config_path()));
    const toml::node* isolate = doc ? value_at(table_at(&*doc, {"launch"}), "isolate") : nullptr;
    if (isolate == nullptr) return DEFAULT_LAUNCH_ISOLATE;
    // Texts need their own rule: by truth value the non-empty text "false" would switch isolation
    // on.
    if (const std::string* text = text_of(isolate)) return isolate_text(*text);
    return truthy(*isolate);
}

std::string load_autocompact_tokens(std::string_view role, const ReadOptions& options) {
    const bool heavy = std::find(EXECUTION_HEAVY_ROLES.begin(), EXECUTION_HEAVY_ROLES.end(), role) !=
                       EXECUTION_HEAVY_ROLES.end();
    // Both the missing and the invalid cases below return this, so it depends on the role alone:
    // "250000" for "analyst", "200000" for a role outside the list.
    const std::string fallback = std::to_string(heavy ? EXECUTION_AUTOCOMPACT_TOKENS : DEFAULT_AUTOCOMPACT_TOKENS);
    const std::optional<toml::table> doc = read_toml(options.path.value_or(config_path()));
    if (!doc) return fallback;
    // The role's own key, once present, is the only one consulted, valid or not.
    const toml::node* value = value_at(table_at(&*doc, {"roles", role}), "autocompact");
    // Asked only when the role has no key. With 50000 under [roles.analyst] and 300000 under
    // [claude], the analyst gets "250000": its own value is too low, and the shared one is not
    // tried.
    if (value == nullptr) value = value_at(table_at(&*doc, {"claude"}), "autocompact");
    if (value == nullptr) return fallback;
    if (const std::string* text = text_of(value)) {
        std::string folded = pyfmt::strip(*text);
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (folded == "auto") return "auto";
    }
    // A text other than "auto" also ends up here, and one that to_int cannot convert gives the
    // fallback.
    const std::optional<long long> tokens = to_int(*value);
    // Both limits are themselves allowed: 100000 passes, 99999 does not.
    if (!tokens || *tokens < MIN_AUTOCOMPACT_TOKENS || *tokens > MAX_AUTOCOMPACT_TOKENS) return fallback;
    return std::to_string(*tokens);
}

std::vector<std::string> load_implementer_design_paths(std::string_view root, const ReadOptions& options) {
    std::vector<std::string> result;
    const std::optional<toml::table> doc = read_toml(options.path.value_or(config_path()));
    const toml::node* raw = doc ? value_at(table_at(&*doc, {"roles", "implementer"}), "design_paths") : nullptr;
    // A single text instead of an array is not accepted as a list of one; it gives no paths.
    if (raw == nullptr || !raw->is_array()) return result;
    for (const toml::node& entry : *raw->as_array()) {
        const std::string* text = text_of(&entry);
        if (text == nullptr || text->empty()) continue;
        // With root /w/p the entry "docs/../ui" becomes /w/p/ui. The disk is not consulted, so the
        // path need not exist.
        result.push_back(paths::normpath(paths::join(root, *text)));
    }
    return result;
}

void _validate_agent_name(std::string_view name) {
    if (!is_known_agent(name)) {
        throw InvalidValue(strings::unknown_message("agent", name, "agents", agents::AGENT_PRIORITY));
    }
}

// The first source that is set decides, even when its name is unknown: the error is raised there
// and later sources are not tried. Detection comes last, so a configured agent is accepted without
// checking that it is installed.
std::string load_agent(const AgentOptions& options) {
    if (options.cli_override && !options.cli_override->empty()) {
        _validate_agent_name(*options.cli_override);
        return *options.cli_override;
    }
    if (const auto value = env_value(options.env, "ZEMBREL_AGENT"); value && !value->empty()) {
        _validate_agent_name(*value);
        return *value;
    }
    if (const std::optional<toml::table> doc = read_toml(options.path.value_or(config_path()))) {
        const toml::node* configured = value_at(table_at(&*doc, {"agent"}), "default");
        // An empty or false default counts as unset and leads on to detection; a value of another
        // type is turned into text and then has to pass the name check.
        if (configured != nullptr && truthy(*configured)) {
            const std::string name = value_str(*configured);
            _validate_agent_name(name);
            return name;
        }
    }
    const std::vector<std::string> detected = detected_agents(options);
    if (detected.size() == 1) return detected.front();
    if (detected.empty()) {
        throw InvalidValue("No supported coding agent was found installed. zembrel looks for: " +
                           strings::join(agents::AGENT_PRIORITY) + ". Install one and re-run, or run 'zembrel doctor'.");
    }
    // Two or more names are left at this point, so front() exists for the example in the message.
    throw InvalidValue("Multiple coding agents are installed (" + strings::join(detected) +
                       ") and none is configured. Run 'zembrel config set agent.default <name>' (e.g. '" +
                       detected.front() + "') to choose one.");
}

AgentResolution resolve_agent_status(const AgentOptions& options) {
    // An unknown name falls through to the file here, where load_agent would throw. cli_override
    // plays no part in this function.
    if (const auto value = env_value(options.env, "ZEMBREL_AGENT"); value && is_known_agent(*value)) {
        return {*value, AgentResolutionSource::env};
    }
    const std::string path = options.path.value_or(config_path());
    // Reading and parsing are separate steps so that the catch covers the parsing alone; an error
    // while reading the file still reaches the caller.
    if (const std::optional<std::string> text = files::read_text(path)) {
        std::optional<toml::table> doc;
        try {
            doc = parse_toml(*text, path);
        } catch (const InvalidValue&) {
            // A broken file names no agent here; listings must still work.
        }
        const toml::node* configured = doc ? value_at(table_at(&*doc, {"agent"}), "default") : nullptr;
        if (const std::string* name = text_of(configured); name != nullptr && is_known_agent(*name)) {
            return {*name, AgentResolutionSource::config};
        }
    }
    // Also reached after a broken file or an unknown configured name, so the source can be
    // fallback although config.toml has an [agent] default.
    const std::vector<std::string> detected = detected_agents(options);
    if (detected.size() == 1) return {detected.front(), AgentResolutionSource::fallback};
    if (detected.empty()) return {std::nullopt, AgentResolutionSource::none};
    return {std::nullopt, AgentResolutionSource::ambiguous};
}

}  // namespace zembrel::config
