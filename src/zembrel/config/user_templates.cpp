// The user's templates from templates.toml: parsing each template table into a Template, and the
// one-time upgrade of the older shape (a `panes` list of role/command tables) in the file.
#include <nlohmann/json.hpp>
#include <algorithm>

#include "zembrel/config/tables.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/config/templates_detail.hpp"
#include "zembrel/config/tiers.hpp"
#include "zembrel/config/toml.hpp"
#include "zembrel/config/writer.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/toml_edit.hpp"

namespace zembrel::config {

namespace {

log::Logger user_templates_logger() { return log::Logger("zembrel.config"); }

// Declared ahead because load_user_templates calls it before its definition further down.
bool _upgrade_old_shape(toml_edit::Document& doc, const std::string& path);

// A template value of a kind its use does not accept.
InvalidValue wrong_kind(std::string_view key, std::string_view expected, const toml::node& value) {
    return InvalidValue("'" + std::string(key) + "' must be " + std::string(expected) + ", not " + value_str(value));
}

// An absent key and a value of the wrong kind raise different errors, which load_user_templates
// relies on to word its message. The reference leads into `table` and is valid only as long as
// that is.
const std::string& required_text(const toml::table& table, std::string_view key) {
    const toml::node* value = table.get(key);
    if (value == nullptr) throw MissingKey(std::string(key));
    if (const std::string* text = text_of(value)) return *text;
    throw wrong_kind(key, "text", *value);
}

// Stricter than table_at: an absent key gives nullptr, but a value that is not a table throws
// instead of counting as empty.
const toml::table* optional_table(const toml::table& table, std::string_view key) {
    const toml::node* value = table.get(key);
    if (value == nullptr) return nullptr;
    if (const toml::table* sub = value->as_table()) return sub;
    throw wrong_kind(key, "a table", *value);
}

// A role name becomes a file name in the session directory, a tmux option and title, and a word
// of the pane's launch line; one that could not stand there as itself is refused where templates
// are read, before anything is built or written.
void check_role_name(std::string_view role) {
    if (state::is_valid_role_name(role)) return;
    throw InvalidValue(pyfmt::format(
        "role %r is not a valid role name (an ASCII letter or digit, then letters, digits, '.', '_' or '-')",
        {std::string(role)}));
}

// The templates of the document in file order, each checked to be a table.
std::vector<std::pair<std::string, const toml::table*>> template_tables(const toml::table& doc,
                                                                         const std::string& path) {
    // The pointers lead into `doc`; once that document is replaced or edited, the list has to be
    // built again.
    std::vector<std::pair<std::string, const toml::table*>> out;
    const toml::node* templates = doc.get("templates");
    if (templates == nullptr) return out;
    if (!templates->is_table()) {
        throw InvalidValue("'templates' in '" + path + "' must be a table of templates, not " + value_str(*templates));
    }
    for (const auto& [name, value] : in_file_order(*templates->as_table())) {
        if (!value->is_table()) {
            throw InvalidValue("Template '" + name + "' in '" + path + "': it must be a table, not " + value_str(*value));
        }
        out.emplace_back(name, value->as_table());
    }
    return out;
}

}  // namespace

// Works in three passes: the scalar settings, then the role order with the literal commands, then
// one pane for each role in that order. `doc` is the whole document, needed because a composed
// command draws on the agent and role tables outside the template. Errors name only the offending
// key or value; load_user_templates adds the template and the path.
Template _parse_template(std::string_view name, const toml::table& table, const toml::table& doc,
                         std::string_view process_agent, const tiers::SessionRef* session,
                         const std::optional<std::string>& claude_binary) {
    const std::string& layout = required_text(table, "layout");
    // The default applies only when the key is absent; an entry_role that is present but not text
    // throws.
    std::string entry_role = "researcher";
    if (table.get("entry_role") != nullptr) entry_role = required_text(table, "entry_role");
    check_role_name(entry_role);
    const toml::node* isolate = table.get("isolate");
    std::string mode = "panes";
    // An unknown or non-text mode is no error: it is logged and "panes" stays in force.
    if (const toml::node* value = table.get("mode")) {
        const std::string* text = text_of(value);
        if (text != nullptr && (*text == "panes" || *text == "hub")) {
            mode = *text;
        } else {
            user_templates_logger().warning(pyfmt::format("Template '%s' has unknown mode '%s'; treating it as 'panes'.",
                                           {name, value_str(*value)}));
        }
    }
    std::optional<std::string> template_agent;
    if (const toml::node* value = table.get("agent")) {
        // Three outcomes: a true value is validated by its text form and pins that agent, the
        // empty text is kept as "", and any other false value, such as false or 0, leaves the
        // agent unset.
        if (truthy(*value)) {
            _validate_agent_name(value_str(*value));
            template_agent = value_str(*value);
        } else if (value->is_string()) {
            template_agent = "";  // accepted as written; pins nothing
        }
    }
    // Checks the pins of roles that 'roles' does not list too, so a bad agent name is refused even
    // where no pane would use it. False values, such as the empty text, are passed over.
    if (const toml::table* pins = optional_table(table, "agents")) {
        for (const auto& [role, pin] : in_file_order(*pins)) {
            if (truthy(*pin)) _validate_agent_name(value_str(*pin));
        }
    }

    std::vector<std::string> order;
    if (const toml::node* roles = table.get("roles")) {
        const toml::array* list = roles->as_array();
        if (list == nullptr) {
            // A false value that is not an array, such as "" or false, counts as no roles at all;
            // a true one is refused.
            if (truthy(*roles)) throw wrong_kind("roles", "an array of role names", *roles);
        } else {
            for (const toml::node& element : *list) {
                const std::string* role = text_of(&element);
                if (role == nullptr) throw wrong_kind("roles", "an array of role names", *roles);
                check_role_name(*role);
                // A role gets one pane, so ["a", "b", "a"] gives a, then b, with a warning for the
                // third element.
                if (std::find(order.begin(), order.end(), *role) != order.end()) {
                    user_templates_logger().warning(pyfmt::format(
                        "Template '%s' lists role '%s' more than once in 'roles'; using the first occurrence.",
                        {name, *role}));
                    continue;
                }
                order.push_back(*role);
            }
        }
    }

    nlohmann::ordered_map<std::string, std::string> literals;
    if (const toml::table* commands = optional_table(table, "commands")) {
        for (const auto& [role, command] : in_file_order(*commands)) {
            // Tested before the value's kind, so an entry for an unlisted role is only warned
            // about, even when its value is not text.
            if (std::find(order.begin(), order.end(), role) == order.end()) {
                user_templates_logger().warning(pyfmt::format(
                    "Template '%s' has a [commands] entry for role '%s' not listed in 'roles'; ignoring it.",
                    {name, role}));
                continue;
            }
            const std::string* text = text_of(command);
            if (text == nullptr) throw wrong_kind("commands." + role, "text", *command);
            literals[role] = *text;
        }
    }

    std::optional<tiers::RoleValues> overrides;
    // Read once ahead of the loop, so that all panes of the template are resolved from the same
    // set of overrides.
    if (session != nullptr) overrides = tiers::read_overrides(*session);
    const std::optional<std::string> binary = claude_binary_or_environment(claude_binary);
    std::vector<PaneConfig> panes;
    for (const std::string& role : order) {
        const std::string agent = _pane_agent(role, table, process_agent, name);
        std::string command;
        // An empty literal counts as absent, and the command is composed from the role's tier as
        // usual.
        if (const auto literal = literals.find(role); literal != literals.end() && !literal->second.empty()) {
            command = literal->second;  // used whole: neither tiers nor overrides touch it
        } else {
            // The pointer to `overrides` is null without a session; otherwise it leads to the
            // local optional, which outlives the loop.
            command = _resolve_command(role, agent, doc,
                                       {.session = session, .overrides = overrides ? &*overrides : nullptr});
        }
        // Literal and composed commands both pass through _apply_ai_override with the pane's own
        // agent.
        panes.push_back({role, _apply_ai_override(command, agent, binary), agent, _resolve_tools(role, table)});
    }
    // isolate is on when the key is absent and follows the value's truth otherwise, so `isolate =
    // 0` turns it off.
    return Template::checked({.layout = layout,
                              .panes = std::move(panes),
                              .entry_role = entry_role,
                              .agent = template_agent,
                              .isolate = isolate == nullptr || truthy(*isolate),
                              .mode = mode});
}

// Given text is parsed in place of the file, with `path` then naming the source in messages.
// Old-shape templates are upgraded before any template is parsed, so _parse_template meets only
// `roles` and `commands`.
TemplateMap load_user_templates(const UserTemplateOptions& options) {
    const std::string path = options.path.value_or(user_templates_path());
    std::optional<toml::table> doc =
        options.text ? std::optional<toml::table>(parse_toml(*options.text, path)) : read_toml(path);
    if (!doc) return {};
    // These pointers lead into *doc and serve only the shape test below; after doc may have been
    // replaced, template_tables is called afresh.
    const auto tables = template_tables(*doc, path);
    // Looser than the upgrade's own test: an empty `panes` array also counts here, but the upgrade
    // skips it and _parse_template never looks at the key.
    const bool old_shape = std::any_of(tables.begin(), tables.end(),
                                       [](const auto& entry) { return entry.second->contains("panes"); });
    if (old_shape && options.text && !files::is_file(path)) {
        // Read from a pipe or a device, which cannot be written back: upgraded here alone.
        toml_edit::Document upgraded(*options.text);
        _upgrade_old_shape(upgraded, path);
        doc = upgraded.table();
    } else if (old_shape) {
        // The upgrade happens in the file, so the document must be read again. Text that was
        // handed in is no longer used from here on, and a file that has gone by then gives an
        // empty map.
        _migrate_old_shape(path);
        doc = read_toml(path);
        if (!doc) return {};
    }
    TemplateMap templates;
    for (const auto& [name, table] : template_tables(*doc, path)) {
        // One template that fails ends the whole load; no partial map is returned.
        try {
            templates[name] =
                _parse_template(name, *table, *doc, options.agent, options.session, options.claude_binary);
        } catch (const MissingKey& error) {
            throw InvalidValue("Template '" + name + "' in '" + path +
                               "' is missing a required field (each template needs 'layout' and 'roles'): " +
                               error.what());
        } catch (const InvalidValue& error) {
            throw InvalidValue("Template '" + name + "' in '" + path + "': " + error.what());
        }
    }
    return templates;
}

namespace {

// Rewrites the old-shape templates of `doc`; true when there was one.
bool _upgrade_old_shape(toml_edit::Document& doc, const std::string& path) {
    std::vector<std::string> names;
    // Only the names are collected, as copies, and each round below looks its table up again, so
    // no pointer is carried over the edits of the round before.
    for (const auto& [name, table] : template_tables(doc.table(), path)) names.push_back(name);

    bool changed = false;
    for (const std::string& name : names) {
        const toml::table& table = *doc.table().get(std::string_view("templates"))->as_table()->get(name)->as_table();
        const toml::node* panes = table.get("panes");
        // The upgrade removes `panes`, so running it again on the result finds nothing to do and
        // returns false.
        if (panes == nullptr || !truthy(*panes)) continue;
        auto missing = [&](std::string_view key) {
            return InvalidValue("Template '" + name + "' in '" + path +
                                "' has a 'panes' entry missing a required field: " + MissingKey(std::string(key)).what());
        };
        const toml::array* entries = panes->as_array();
        // A true value that is not an array has no entries to look into and is reported as a
        // missing role.
        if (entries == nullptr) throw missing("role");

        std::vector<std::string> order;
        // Roles already listed keep their places and pane roles new to the list follow: roles
        // ["b"] with panes for a and b gives ["b", "a"].
        if (const toml::array* roles = table.get("roles") ? table.get("roles")->as_array() : nullptr) {
            for (const toml::node& role : *roles) order.push_back(value_str(role));
        }
        nlohmann::ordered_map<std::string, std::string> literals;
        for (const toml::node& entry : *entries) {
            const toml::table* pane = entry.as_table();
            const toml::node* role = pane ? pane->get("role") : nullptr;
            if (role == nullptr) throw missing("role");
            const toml::node* command = pane->get("command");
            if (command == nullptr) throw missing("command");
            const std::string role_name = value_str(*role);
            const std::string command_text = value_str(*command);
            if (std::find(order.begin(), order.end(), role_name) == order.end()) order.push_back(role_name);
            // A command equal to role_command's is not written out, so the role's command is
            // composed from its tier from then on. When a role has several panes, the last command
            // that differs wins.
            if (role_command(role_name) != command_text) literals[role_name] = command_text;
        }
        // Checked before the file is touched: a template that names an unusable role is refused
        // as it stands, not rewritten first.
        for (const std::string& role : order) {
            try {
                check_role_name(role);
            } catch (const InvalidValue& error) {
                throw InvalidValue("Template '" + name + "' in '" + path + "': " + error.what());
            }
        }

        try {
            // From here on `table` and `panes` are not read any more: the edits change what they
            // refer to, and all that is needed has been copied into order and literals.
            doc.set({"templates", name, "roles"}, toml_edit::render_string_array(order));
            doc.remove({"templates", name, "panes"});
            // An existing commands table is removed whole before the new one is added; when there
            // are no literals it stays as it is.
            if (!literals.empty()) {
                doc.remove({"templates", name, "commands"});
                std::vector<toml_edit::Entry> lines;
                for (const auto& [role, command] : literals) lines.emplace_back(role, toml_edit::render_string(command));
                doc.add_table({"templates", name, "commands"}, lines);
            }
        } catch (const toml_edit::ShapeError& error) {
            throw InvalidValue("Template '" + name + "' in '" + path + "' could not be upgraded in place: " + error.what());
        }
        // Set only after all edits of the template have gone through; a failure leaves by
        // exception instead.
        changed = true;
    }
    return changed;
}

}  // namespace

bool _migrate_old_shape(const std::string& path) {
    // Read, upgraded and written under the file's lock, with the backup taken only when the
    // upgrade is whole: a file left in the old shape would be backed up again on every read.
    bool reading = true;
    try {
        return config::writer::edit_document(
            path,
            [&](toml_edit::Document& doc) {
                // Reaching the callback means the document has been read and parsed, so later
                // errors come from the upgrade or the writing.
                reading = false;
                return _upgrade_old_shape(doc, path);
            },
            {.backup = true});
    } catch (const Error& error) {
        // Upgrade errors already name the template and the path and pass unchanged; an Error
        // raised before the callback ran is reported as invalid TOML with the path.
        if (!reading) throw;
        throw InvalidValue("Invalid TOML in '" + path + "': " + error.what());
    }
}

}  // namespace zembrel::config
