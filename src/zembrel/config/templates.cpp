/*
 * Assembles the workspace templates a run can open, from the fixed role tables and the user's
 * parsed TOML, and answers lookups by name. all_templates is the centre: it settles the agent,
 * builds the built-ins through _panes, loads the user's templates, logs which built-ins they hide
 * and merges the two; get_template, list_templates and template_pane_agents read its result.
 * all_templates_for_status merges the same two sources but carries on when the user's file is
 * invalid. canonical_pane goes round the templates and composes one pane through _resolve_command.
 * The state kept here between calls is the set of override reports already logged.
 */
#include "zembrel/config/templates.hpp"
#include "zembrel/config/templates_detail.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "zembrel/agents/names.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/seed.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/config/tiers.hpp"
#include "zembrel/config/toml.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::config {

namespace {

log::Logger logger() { return log::Logger("zembrel.config"); }

constexpr std::string_view BUILTIN_LAYOUT = "default_main_left_grid_right";

// Lays `user` over `base`: a user template replaces the built-in of its name in its place.
TemplateMap merged(TemplateMap base, const TemplateMap& user) {
    // Assigning through the ordered map overwrites an existing name in its slot and appends a new
    // one: a user's "hub" stays second, behind "default", and new names follow in file order.
    for (const auto& [name, templ] : user) base[name] = templ;
    return base;
}

// Whether the user's "default" template is still the block the tool seeded into the file: that
// one stands for the built-in, it overrides nothing the user chose. An unreadable file counts as
// the user's own.
bool default_is_seeded() {
    try {
        // Parsed tables are compared, not text, so an edit to comments or spacing still counts as
        // seeded, while one changed value makes the template the user's own.
        const toml::table mine = _load_templates_dict();
        const toml::table seeded = parse_toml(default_template_toml(), "default template");
        const toml::table* own = table_at(&mine, {"templates", "default"});
        // A null `own` means the file holds no such template. The seeded text has to hold
        // [templates.default], because its table is dereferenced directly.
        return own != nullptr && *own == *table_at(&seeded, {"templates", "default"});
    } catch (const Error&) {
        return false;
    }
}

// True the first time this process reports `names` for the templates file: the registry is read
// several times per command, and on every pass of the watchdog.
bool first_report(const std::string& names) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> reported;
    const std::lock_guard<std::mutex> hold(mutex);
    // The path is part of the key, so the same names in another file are reported again, as is a
    // changed set of names. Testing and recording are one insert under the lock, so two threads
    // cannot both get true.
    return reported.insert(user_templates_path() + '\n' + names).second;
}

}  // namespace

std::optional<std::string> claude_binary_or_environment(const std::optional<std::string>& claude_binary) {
    // A given value wins even when it is empty: the environment is then not read, and
    // _apply_ai_override takes the empty text as no override.
    if (claude_binary) return claude_binary;
    const char* binary = std::getenv("ZEMBREL_CLAUDE_BINARY");
    if (binary == nullptr) return std::nullopt;
    return std::string(binary);
}

std::string _apply_ai_override(std::string_view command, std::string_view agent) {
    return _apply_ai_override(command, agent, claude_binary_or_environment(std::nullopt));
}

std::string _apply_ai_override(std::string_view command, std::string_view agent,
                               const std::optional<std::string>& claude_binary) {
    if (agent != "claude" || command.empty() || !claude_binary || claude_binary->empty()) return std::string(command);
    // The first blank ends the program word: with "/opt/c", "claude --model m" becomes "/opt/c
    // --model m". A command of one word, with or without one trailing blank, becomes the program
    // alone.
    const std::size_t space = command.find(' ');
    if (space == std::string_view::npos || space + 1 == command.size()) return *claude_binary;
    return *claude_binary + " " + std::string(command.substr(space + 1));
}

std::vector<PaneConfig> _panes(const std::vector<std::string_view>& roles, const TemplateChoices& choices) {
    // Looked up once, so every pane of the list starts the same program.
    const std::optional<std::string> binary = claude_binary_or_environment(choices.claude_binary);
    std::vector<PaneConfig> panes;
    for (const std::string_view role : roles) {
        // role_command holds claude command lines only, which is why the agent is fixed here and
        // choices.agent plays no part.
        const std::optional<std::string> command = role_command(role);
        if (!command) throw MissingKey(std::string(role));
        panes.push_back({std::string(role), _apply_ai_override(*command, "claude", binary), "claude", tools_for(role)});
    }
    return panes;
}

TemplateMap _builtin_templates(const TemplateChoices& choices) {
    // Both templates share these roles in this order and differ only in mode. "chief", their entry
    // role, is among them.
    const std::vector<std::string_view> roles(DEFAULT_ROLES.begin(), DEFAULT_ROLES.end());
    TemplateMap templates;
    templates["default"] = Template::checked({.layout = std::string(BUILTIN_LAYOUT),
                                              .panes = _panes(roles, choices),
                                              .entry_role = "chief",
                                              .mode = "panes"});
    templates["hub"] = Template::checked(
        {.layout = std::string(BUILTIN_LAYOUT), .panes = _panes(roles, choices), .entry_role = "chief", .mode = "hub"});
    return templates;
}

std::vector<std::string> _resolve_tools(std::string_view role, const toml::table& table) {
    if (const toml::node* value = value_at(table_at(&table, {"tools"}), role)) {
        const toml::array* list = value->as_array();
        // all_of is true for an empty list, hence the separate test. One bad element rejects the
        // whole entry: ["Read", 3] gives the built-in tools, not just "Read".
        if (list != nullptr && !list->empty() &&
            std::all_of(list->begin(), list->end(), [](const toml::node& e) { return e.is_string(); })) {
            std::vector<std::string> tools;
            for (const toml::node& element : *list) tools.push_back(element.as_string()->get());
            return tools;
        }
        logger().warning(pyfmt::format(
            "Template tools override for role '%s' is not a non-empty list of strings; ignoring it.", {role}));
    }
    return tools_for(role);
}

std::string _pane_agent(std::string_view role, const toml::table& table, std::string_view process_agent,
                        std::string_view template_name) {
    std::string agent(process_agent);
    const toml::node* pin = value_at(table_at(&table, {"agents"}), role);
    const toml::node* whole = value_at(&table, "agent");
    // The narrower setting is tried first: on a claude run, a template with agent "codex" and a
    // pin of reviewer to "cursor" runs reviewer on cursor and its other roles on codex.
    if (pin != nullptr && truthy(*pin)) {
        agent = value_str(*pin);
    } else if (whole != nullptr && truthy(*whole)) {
        agent = value_str(*whole);
    }
    if (agent != process_agent) {
        logger().debug(pyfmt::format("Template '%s' runs role '%s' on agent '%s'", {template_name, role, agent}));
    }
    return agent;
}

PaneConfig canonical_pane(std::string_view role, const tiers::SessionRef* session, const TemplateChoices& choices) {
    const std::string agent = choices.agent ? *choices.agent : load_agent();
    const toml::table doc = _load_templates_dict();
    // The program is swapped after the line is composed, so on claude it also replaces a `command`
    // the user set in [agents.claude].
    const std::string command = _apply_ai_override(_resolve_command(role, agent, doc, {.session = session}), agent,
                                                   claude_binary_or_environment(choices.claude_binary));
    return {std::string(role), command, agent, tools_for(role)};
}

TemplateMap all_templates(const tiers::SessionRef* session, const TemplateChoices& choices) {
    const std::string agent = choices.agent ? *choices.agent : load_agent();
    TemplateMap templates = _builtin_templates(choices);
    // The agent and the session reach the user's templates only; the built-ins above stay on
    // claude with their table commands.
    const TemplateMap user = load_user_templates(
        {.agent = agent, .session = session, .claude_binary = claude_binary_or_environment(choices.claude_binary)});
    std::vector<std::string> overridden;
    // Has to run before the merge, after which every user name would be found in the registry.
    for (const auto& [name, templ] : user) {
        if (templates.find(name) != templates.end()) overridden.push_back(name);
    }
    // Sorting makes the report key independent of the order in the file, so reordering templates
    // does not log again.
    std::sort(overridden.begin(), overridden.end());
    // The templates file is read again for the comparison only when "default" is among the
    // overridden names.
    if (const auto seeded = std::find(overridden.begin(), overridden.end(), "default");
        seeded != overridden.end() && default_is_seeded()) {
        overridden.erase(seeded);
    }
    if (!overridden.empty() && first_report(strings::join(overridden))) {
        logger().info(
            pyfmt::format("User templates override built-in template(s): %s", {strings::join(overridden)}));
    }
    return merged(std::move(templates), user);
}

TemplateMap all_templates_for_status(const std::optional<AgentResolution>& agent_resolution,
                                     const std::optional<std::string>& path, const std::optional<std::string>& text) {
    const AgentResolution resolution = agent_resolution ? *agent_resolution : resolve_agent_status();
    const std::string agent = resolution.agent.value_or(std::string(agents::DEFAULT_AGENT));
    TemplateMap user;
    try {
        // No session is passed, so the commands carry configured tiers without overrides. A throw
        // leaves `user` empty, and the merge below then yields the built-ins alone; errors of
        // other kinds pass through.
        user = load_user_templates({.path = path, .agent = agent, .text = text});
    } catch (const InvalidValue&) {
        // A listing shows the built-in templates while the user's file is broken.
    }
    return merged(_builtin_templates(), user);
}

Template get_template(std::string_view name, const tiers::SessionRef* session, const TemplateChoices& choices) {
    const TemplateMap templates = all_templates(session, choices);
    // The name has to match exactly. The list of known names is gathered only for the error.
    if (const auto found = templates.find(std::string(name)); found != templates.end()) return found->second;
    std::vector<std::string> names;
    for (const auto& entry : templates) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    throw UnknownTemplate(strings::unknown_message("template", name, "templates", names));
}

std::vector<std::string> list_templates() {
    std::vector<std::string> names;
    for (const auto& entry : all_templates()) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    return names;
}

nlohmann::ordered_map<std::string, std::string> template_pane_agents(const std::optional<std::string>& template_name) {
    nlohmann::ordered_map<std::string, std::string> agents;
    // Without a name, nothing is read from disk.
    if (!template_name) return agents;
    const TemplateMap templates = all_templates();
    const auto found = templates.find(*template_name);
    if (found == templates.end()) return agents;
    for (const PaneConfig& pane : found->second.panes) {
        // Panes without an agent are skipped. If two panes share a role, the later one's agent is
        // kept, in the earlier one's place.
        if (pane.agent && !pane.agent->empty()) agents[pane.role] = *pane.agent;
    }
    return agents;
}

}  // namespace zembrel::config
