/*
 * Works out what a reset of templates.toml would do, and carries it out in a separate step.
 * compute_reset picks a primary agent and, with two or more installed, a second one; those two
 * choices drive both the new text and the comparison of role commands. Old commands are read from
 * the current file, new ones come from the built-in tables alone. A plan describes the file as it
 * was when computed, and apply_reset writes its text without reading the file again, so a backup
 * has to be taken between the two.
 */
#include "zembrel/config/reset.hpp"

#include <algorithm>

#include "zembrel/agents/names.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/seed.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/config/tiers.hpp"
#include "zembrel/config/toml.hpp"
#include "zembrel/config/writer.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::config {

namespace {

// The command the current file gives `role` on `agent`: the first `commands` literal among the
// named templates, else the command the file composes for it (no session).
std::string _old_role_command(const toml::table& doc, std::string_view role, std::string_view agent,
                              const std::vector<std::string_view>& names) {
    // The order of `names` matters: the first template with a literal for the role wins, and later
    // ones are not looked at.
    for (const std::string_view name : names) {
        if (const toml::node* literal = value_at(table_at(&doc, {"templates", name, "commands"}), role)) {
            return value_str(*literal);
        }
    }
    return _resolve_command(role, agent, doc);
}

// Uses no user table, because the reset text replaces them all. A role without a built-in tier is
// composed with "standard".
std::string new_role_command(std::string_view role, std::string_view agent) {
    return _assemble(agent, role_tier(role).value_or("standard"));
}

}  // namespace

ResetPlan compute_reset(const ResetOptions& options) {
    const std::string path = options.path.value_or(user_templates_path());
    const std::vector<std::string> installed = options.installed ? *options.installed : agents::detect_usable_agents();
    // Resolved over the same `installed` list that the blocks below are built from, so text and
    // choice of agent agree.
    const AgentResolution resolution =
        options.agent_resolution ? *options.agent_resolution : resolve_agent_status({.detected = installed});
    const std::string primary = resolution.agent.value_or(std::string(agents::DEFAULT_AGENT));

    std::vector<std::string> blocks{preamble_toml(), default_template_toml()};
    std::optional<std::string> second;
    if (installed.size() >= 2) {
        // The order of `installed` decides: with {codex, cursor, claude} and primary codex, the
        // second agent is cursor. A primary that is not in the list makes the first entry the
        // second agent.
        const auto other = std::find_if(installed.begin(), installed.end(), [&](const auto& name) { return name != primary; });
        if (other != installed.end()) second = *other;
    }
    // Unlike seeding, an unresolved choice of agent does not suppress the blend: the primary is
    // then the default agent and the blend goes to the first other usable one.
    if (second) blocks.push_back(_blend_template_toml(*second));
    // Only installed agents get a block. With none installed the text is the preamble and the
    // default template, even though the primary then falls back to the default agent.
    for (const std::string& name : installed) blocks.push_back(_agent_toml(name));
    ResetPlan plan;
    // Trailing line feeds are cut so that one empty line separates the blocks: "a\n" and "b\n"
    // give "a\n\nb\n".
    for (std::string& block : blocks) {
        while (!block.empty() && block.back() == '\n') block.pop_back();
        plan.text += (plan.text.empty() ? "" : "\n\n") + block;
    }
    plan.text += "\n";

    const std::optional<std::string> current = config::writer::read_text(path);
    if (!current) {
        // Without a file there is nothing to parse or drop, so the default roles are reported as
        // new and the plan counts as a change.
        for (const std::string_view role : DEFAULT_ROLES) {
            plan.role_changes.push_back({std::string(role), "(none)", new_role_command(role, primary)});
        }
        plan.changed = true;
        return plan;
    }
    const toml::table doc = parse_toml(*current, path);

    if (const toml::table* templates = table_at(&doc, {"templates"})) {
        for (const auto& [name, value] : *templates) {
            // Judged by name alone: a `default` the user edited is not listed as removed, although
            // its content is replaced. `blend` stays only when the new text contains one.
            const bool kept = name.str() == "default" || (name.str() == "blend" && second);
            if (!kept) plan.removed_templates.emplace_back(name.str());
        }
    }
    std::sort(plan.removed_templates.begin(), plan.removed_templates.end());

    const std::vector<std::string_view> surviving(RESET_SURVIVING_NAMES.begin(), RESET_SURVIVING_NAMES.end());
    for (const std::string_view role : DEFAULT_ROLES) {
        std::string old_command = _old_role_command(doc, role, primary, surviving);
        std::string new_command = new_role_command(role, primary);
        if (old_command != new_command) plan.role_changes.push_back({std::string(role), old_command, new_command});
    }
    if (second) {
        // Pinned roles are compared on the second agent, the others on the primary. A role that is
        // also in DEFAULT_ROLES can therefore appear twice in role_changes.
        for (const std::string_view role : BLEND_ROLES) {
            const bool pinned = std::find(BLEND_PINNED_ROLES.begin(), BLEND_PINNED_ROLES.end(), role) !=
                                BLEND_PINNED_ROLES.end();
            const std::string agent = pinned ? *second : primary;
            std::string old_command = _old_role_command(doc, role, agent, {"blend"});
            std::string new_command = new_role_command(role, agent);
            if (old_command != new_command) plan.role_changes.push_back({std::string(role), old_command, new_command});
        }
    }
    // Whitespace around the whole text does not count, so a file that differs only by extra line
    // feeds at its end is unchanged.
    plan.changed = pyfmt::strip(*current) != pyfmt::strip(plan.text) || !plan.removed_templates.empty() ||
                   !plan.role_changes.empty();
    return plan;
}

std::optional<std::string> backup_templates_toml(const std::optional<std::string>& path) {
    return config::writer::backup(path.value_or(user_templates_path()));
}

void apply_reset(const ResetPlan& plan, const std::optional<std::string>& path) {
    config::writer::replace_text(path.value_or(user_templates_path()), plan.text, {.backup = false});
}

}  // namespace zembrel::config
