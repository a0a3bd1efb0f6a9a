#include "zembrel/agents/claude_settings.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "zembrel/agents/claude_config.hpp"
#include "zembrel/agents/hooks.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_in.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::agents {

namespace {

Json command_hook(std::string_view command) { return {{"type", "command"}, {"command", command}}; }

Json hook_group(std::string_view command) { return Json::array({{{"hooks", Json::array({command_hook(command)})}}}); }

// The user's own settings.json in the primary configuration directory, or {} when it is
// missing, unreadable, not JSON or not an object. Only "tui" and the deny rules are ever taken
// from it: the file may hold tokens, so nothing else is copied or logged.
Json user_settings() {
    const std::vector<std::string> dirs = claude_config_dirs();
    const std::string dir = dirs.empty() ? default_claude_config_dir() : dirs.front();
    try {
        const std::optional<std::string> text = files::read_text(paths::join(dir, "settings.json"));
        // A document nested too deep to walk counts as unreadable too.
        if (!text || json_in::nests_deeper_than(*text)) return Json::object();
        Json doc = Json::parse(*text);
        return doc.is_object() ? doc : Json::object();
    } catch (const Error&) {
        return Json::object();
    } catch (const nlohmann::json::exception&) {
        return Json::object();
    }
}

std::vector<std::string> user_deny_rules(const Json& settings) {
    std::vector<std::string> rules;
    const auto permissions = settings.find("permissions");
    if (permissions == settings.end() || !permissions->is_object()) return rules;
    const auto deny = permissions->find("deny");
    if (deny == permissions->end() || !deny->is_array()) return rules;
    for (const Json& rule : *deny) {
        if (rule.is_string()) rules.push_back(rule.get<std::string>());
    }
    return rules;
}

std::string write_document(const std::string& path, const Json& doc) {
    // Atomic, so a launch never reads a half-written file (a role settings file without its guard
    // hook would start a read-only role unguarded).
    state::write_state_file(path, json_document_text(doc));
    return path;
}

}  // namespace

std::string role_settings_path(std::string_view root, const std::optional<std::string>& instance) {
    return state::session_marker_dir(root, instance) + "/role-settings.json";
}

std::optional<std::string> literal_rule_path(std::string_view dir) {
    if (!dir.starts_with('/')) return std::nullopt;
    std::string literal;
    for (const char c : dir) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '?' || c == '{' || c == '}' || byte < 0x20 || byte == 0x7f) return std::nullopt;
        if (c == '*' || c == '[' || c == ']') literal += '\\';
        literal += c;
    }
    return literal;
}

Json marker_access_permissions(std::string_view marker_dir) {
    // The marker directory lies outside the project. Being an additional working directory lets
    // the role read it, but in the default permission mode every write there would still ask;
    // so the marker files themselves are allowed by name, and nothing else in the directory (its
    // launch scripts and these settings stay behind a question). The commands that print the
    // session's variables are allowed too: a variable cannot be checked before the command
    // runs, so every command naming one would ask.
    // Recording a deferral is a step of the prompts' autonomous mode, where nobody is there to
    // answer a question; removing a run marker is one of their Completion steps.
    Json allow = Json::array({std::string(MARKER_DIR_COMMAND_RULE), std::string(THINK_COMMAND_RULE),
                              std::string(DEFER_COMMAND_RULE)});
    for (const std::string_view rule : REMOVE_RUN_MARKER_RULES) allow.push_back(std::string(rule));
    if (const std::optional<std::string> literal = literal_rule_path(marker_dir)) {
        // "//" starts an absolute path in a rule; one slash would mean the settings file's folder.
        for (const std::string_view name : MARKER_FILE_PATTERNS) allow.push_back("Edit(/" + *literal + "/" + std::string(name) + ")");
    }
    return {{"allow", std::move(allow)}, {"additionalDirectories", Json::array({std::string(marker_dir)})}};
}

Json role_settings_document(std::string_view guard_matcher, std::string_view marker_dir) {
    Json hooks = Json::object();
    hooks["Stop"] = hook_group(HANDOFF_HOOK_COMMAND);
    hooks["PreToolUse"] = Json::array(
        {{{"matcher", guard_matcher}, {"hooks", Json::array({command_hook(GUARD_HOOK_COMMAND)})}}});
    for (std::string_view event : OBSERVE_EVENTS) hooks[std::string(event)] = hook_group(OBSERVE_HOOK_COMMAND);

    Json doc = Json::object();
    doc["hooks"] = std::move(hooks);
    const Json settings = user_settings();
    if (const auto tui = settings.find("tui"); tui != settings.end() && tui->is_string()) doc["tui"] = *tui;

    Json permissions = marker_access_permissions(marker_dir);
    permissions["allow"].insert(permissions["allow"].begin(), "mcp__zembrel");
    if (const std::vector<std::string> deny = user_deny_rules(settings); !deny.empty()) permissions["deny"] = deny;
    doc["permissions"] = std::move(permissions);

    doc["statusLine"] = {{"type", "command"},
                         {"command", status_line_command(platform::self_invocation::zembrel_binary_argv())},
                         {"refreshInterval", 1}};
    return doc;
}

std::string write_role_settings(std::string_view root, const std::optional<std::string>& instance,
                                std::string_view guard_matcher) {
    return write_document(role_settings_path(root, instance),
                          role_settings_document(guard_matcher, state::session_marker_dir(root, instance)));
}

std::string marker_access_settings_path(std::string_view root, const std::optional<std::string>& instance) {
    return state::session_marker_dir(root, instance) + "/marker-access.json";
}

std::string write_marker_access_settings(std::string_view root, const std::optional<std::string>& instance) {
    Json doc = Json::object();
    doc["permissions"] = marker_access_permissions(state::session_marker_dir(root, instance));
    return write_document(marker_access_settings_path(root, instance), doc);
}

std::string mcp_config_path(std::string_view root) {
    return state::session_marker_dir(root, std::nullopt) + "/mcp-config.json";
}

std::string status_line_command(const std::vector<std::string>& prefix) {
    std::vector<std::string> words = prefix;
    words.insert(words.end(), {"hub", "statusline"});
    return shlex::join(words);
}

Json mcp_config_document() { return mcp_config_document(platform::self_invocation::zembrel_binary_argv()); }

Json mcp_config_document(const std::vector<std::string>& prefix) {
    Json args = Json::array();
    for (auto word = prefix.begin() + 1; word != prefix.end(); ++word) args.push_back(*word);
    args.push_back("mcp");
    Json server = Json::object();
    server["command"] = prefix.front();
    server["args"] = std::move(args);
    return {{"mcpServers", {{"zembrel", std::move(server)}}}};
}

std::string write_mcp_config(std::string_view root) { return write_document(mcp_config_path(root), mcp_config_document()); }

}  // namespace zembrel::agents
