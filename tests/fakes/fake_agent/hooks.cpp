/*
 * Collects an agent's hook commands into one table keyed by event name, then works out which of
 * them apply and what their results mean. load_hooks picks the loader for the agent, and the
 * loaders pass over malformed entries and store the rest through add, which drops repeats.
 * hooks_for selects by event and tool, and read_answer turns a finished command's status and
 * output into a refusal or none. Codex hooks without trust stay out of the table and only their
 * keys are reported, so after trust_codex_hooks the hooks have to be loaded again before they can
 * run.
 */
#include "hooks.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <optional>
#include <toml++/toml.h>

#include <nlohmann/json.hpp>

#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"

namespace fake_agent {

namespace {

using Json = nlohmann::ordered_json;

namespace files = zembrel::files;
namespace paths = zembrel::paths;

std::string home() { return paths::home_dir(); }

// A variable set to nothing counts as unset. Only the variable's value goes through expanduser;
// the fallback comes back as given.
std::string env_dir(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0' ? fallback : paths::expanduser(value);
}

// Reads a JSON document; a missing file is no document, a broken or unreadable one a problem.
std::optional<Json> read_json(const std::string& path, std::vector<std::string>& problems) {
    try {
        const auto text = files::read_text(path);
        if (!text) return std::nullopt;
        return Json::parse(*text);
    } catch (const std::exception& e) {
        problems.push_back(path + ": " + e.what());
        return std::nullopt;
    }
}

// Command and matcher together make a hook a repeat. The first one stays with its own timeout and
// source, so the order in which files are loaded decides; the same command under another matcher
// is a second hook.
void add(HookTable& table, const std::string& event, Hook hook) {
    auto& hooks = table[event];
    for (const auto& known : hooks) {
        if (known.command == hook.command && known.matcher == hook.matcher) return;
    }
    hooks.push_back(std::move(hook));
}

double timeout_of(const Json& object) {
    const auto it = object.find("timeout");
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A missing key and a value of another type both read as empty, which lets callers test for
// emptiness alone.
std::string text_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Claude and codex: event -> [{"matcher"?, "hooks": [{"type": "command", "command"}]}].
// `accept(event, entry index, hook index)` says whether a hook may run.
template <typename Accept>
void add_grouped(HookTable& table, const Json& document, const std::string& source, Accept accept) {
    // The contains test has to come first, since operator[] on a const object requires the key to
    // exist.
    if (!document.is_object() || !document.contains("hooks") || !document["hooks"].is_object()) return;
    for (const auto& [event, entries] : document["hooks"].items()) {
        if (!entries.is_array()) continue;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const Json& entry = entries[e];
            // Skipped entries and hooks still count in e and h, so the positions handed to accept
            // are those in the file. Codex's trust keys depend on that.
            if (!entry.is_object() || !entry.contains("hooks") || !entry["hooks"].is_array()) continue;
            for (std::size_t h = 0; h < entry["hooks"].size(); ++h) {
                const Json& hook = entry["hooks"][h];
                if (!hook.is_object() || text_of(hook, "command").empty() || !accept(event, e, h)) continue;
                add(table, event, {text_of(hook, "command"), text_of(entry, "matcher"), timeout_of(hook), source});
            }
        }
    }
}

// Sources are read in the order user, project, local, then --settings, and that is also the order
// of the hooks under each event. A hook repeated in a later source is dropped by add.
void load_claude(const Options& options, const std::string& cwd, LoadedHooks& loaded) {
    const auto allow_all = [](const std::string&, std::size_t, std::size_t) { return true; };
    const auto sources = options.setting_sources;
    const auto allowed = [&](const char* source) {
        return std::find(sources.begin(), sources.end(), source) != sources.end();
    };
    std::vector<std::string> files;
    if (allowed("user")) files.push_back(env_dir("CLAUDE_CONFIG_DIR", home() + "/.claude") + "/settings.json");
    if (allowed("project")) files.push_back(cwd + "/.claude/settings.json");
    if (allowed("local")) files.push_back(cwd + "/.claude/settings.local.json");
    for (const auto& file : files) {
        if (auto document = read_json(file, loaded.problems)) add_grouped(loaded.table, *document, file, allow_all);
    }
    if (!options.settings) return;
    const std::string& settings = *options.settings;
    // A first character of '{' marks JSON text; other values are taken as a path.
    if (!settings.empty() && settings.front() == '{') {
        try {
            add_grouped(loaded.table, Json::parse(settings), "--settings", allow_all);
        } catch (const std::exception& e) {
            loaded.problems.push_back(std::string("--settings: ") + e.what());
        }
        return;
    }
    // read_json treats a missing file as no document, so a --settings path that does not exist has
    // to be caught here to become an error.
    if (!files::exists(settings)) throw UsageError("Settings file not found: " + settings);
    if (auto document = read_json(settings, loaded.problems)) add_grouped(loaded.table, *document, settings, allow_all);
}

// Puts '_' before each capital but a leading one: "PreToolUse" becomes "pre_tool_use". Capitals in
// a row are split too, so "ID" becomes "i_d".
std::string snake_case(const std::string& event) {
    std::string out;
    for (char c : event) {
        if (c >= 'A' && c <= 'Z') {
            if (!out.empty()) out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<toml::table> read_toml(const std::string& path) {
    if (!files::exists(path)) return std::nullopt;
    try {
        return toml::parse_file(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void load_codex(LoadedHooks& loaded) {
    const std::string dir = env_dir("CODEX_HOME", home() + "/.codex");
    const std::string file = dir + "/hooks.json";
    // Set before the early return, so the path is known even when there is no hooks.json.
    loaded.codex_config = dir + "/config.toml";
    const auto document = read_json(file, loaded.problems);
    if (!document) return;
    const auto config = read_toml(loaded.codex_config);
    // A missing or mistyped level yields null instead of throwing. The pointer refers into config,
    // which therefore has to outlive the add_grouped call below.
    const toml::table* state = config ? (*config)["hooks"]["state"].as_table() : nullptr;
    // Codex keys trust by its hook file's normalised path, the event, and the entry's position.
    const std::string prefix = paths::normpath(file);
    add_grouped(loaded.table, *document, file, [&](const std::string& event, std::size_t e, std::size_t h) {
        // Positions count from zero: the second hook of the first PreToolUse entry gets a key
        // ending in ":pre_tool_use:0:1".
        const std::string key = prefix + ":" + snake_case(event) + ":" + std::to_string(e) + ":" + std::to_string(h);
        if (state != nullptr && state->contains(key)) return true;
        loaded.untrusted_keys.push_back(key);
        return false;
    });
}

void load_cursor(LoadedHooks& loaded) {
    const std::string file = home() + "/.cursor/hooks.json";
    const auto document = read_json(file, loaded.problems);
    if (!document || !document->is_object() || !document->contains("hooks") || !(*document)["hooks"].is_object()) return;
    for (const auto& [event, entries] : (*document)["hooks"].items()) {
        if (!entries.is_array()) continue;
        // Cursor's list is flat: each entry is itself the hook, with no inner "hooks" array.
        for (const auto& entry : entries) {
            if (!entry.is_object() || text_of(entry, "command").empty()) continue;
            add(loaded.table, event, {text_of(entry, "command"), text_of(entry, "matcher"), timeout_of(entry), file});
        }
    }
}

bool matches(const std::string& matcher, const std::string& tool) {
    if (matcher.empty() || matcher == "*") return true;
    std::size_t start = 0;
    // With "Bash|Edit" and the tool "Edit", the first pass compares "Bash" (0 to 4) and the second
    // "Edit" (5 to 9). The last name sets start one past the size, which ends the loop. Names must
    // match whole and in case; they are not patterns.
    while (start <= matcher.size()) {
        std::size_t end = matcher.find('|', start);
        if (end == std::string::npos) end = matcher.size();
        if (matcher.compare(start, end - start, tool) == 0 && end - start == tool.size()) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

LoadedHooks load_hooks(AgentKind kind, const Options& options, const std::string& cwd) {
    LoadedHooks loaded;
    switch (kind) {
        case AgentKind::claude: load_claude(options, cwd, loaded); break;
        case AgentKind::codex: load_codex(loaded); break;
        case AgentKind::cursor: load_cursor(loaded); break;
    }
    return loaded;
}

std::vector<Hook> hooks_for(const HookTable& table, const std::string& event, const std::string& tool) {
    const auto it = table.find(event);
    // hook_event_name returns an empty name for an event the agent lacks, and such an event runs
    // no hooks.
    if (event.empty() || it == table.end()) return {};
    std::vector<Hook> hooks;
    for (const auto& hook : it->second) {
        // Without a tool the matcher is not consulted, so hooks that carry one are returned as
        // well.
        if (tool.empty() || matches(hook.matcher, tool)) hooks.push_back(hook);
    }
    return hooks;
}

// Status 2 refuses with the error output as reason, whatever stands on standard output. Another
// non-zero status refuses nothing. With status 0 the output has to be a JSON object in one of the
// three refusing forms below; plain text or empty output is no refusal.
HookAnswer read_answer(int exit_status, const std::string& out, const std::string& err) {
    if (exit_status == 2) return {true, err};
    if (exit_status != 0) return {};
    Json answer;
    try {
        answer = Json::parse(out);
    } catch (const std::exception&) {
        return {};
    }
    if (!answer.is_object()) return {};
    if (text_of(answer, "decision") == "block") return {true, text_of(answer, "reason")};
    if (answer.contains("hookSpecificOutput") && answer["hookSpecificOutput"].is_object()) {
        const Json& specific = answer["hookSpecificOutput"];
        if (text_of(specific, "permissionDecision") == "deny") return {true, text_of(specific, "permissionDecisionReason")};
    }
    if (text_of(answer, "permission") == "deny") return {true, text_of(answer, "userMessage")};
    return {};
}

void trust_codex_hooks(const std::string& config_path, const std::vector<std::string>& keys) {
    toml::table config = read_toml(config_path).value_or(toml::table{});
    // Each level is created when absent and replaced when it is not a table, so the as_table
    // dereference that follows cannot meet null.
    if (!config["hooks"].is_table()) config.insert_or_assign("hooks", toml::table{});
    toml::table& hooks = *config["hooks"].as_table();
    if (!hooks["state"].is_table()) hooks.insert_or_assign("state", toml::table{});
    toml::table& state = *hooks["state"].as_table();
    // The key is inserted as one literal name, so dots in its path do not split it into nested
    // tables, and load_codex finds it by the same string.
    for (const auto& key : keys) state.insert_or_assign(key, toml::table{{"trusted", true}});
    std::ostringstream text;
    text << config << "\n";
    files::atomic_write(config_path, text.str());
}

}  // namespace fake_agent
