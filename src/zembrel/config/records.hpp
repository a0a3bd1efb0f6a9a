// The records of the configuration layer: a template's panes, the template itself with its one
// consistency check, how the agent of a run was determined, and what a templates reset would do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::config {

// One pane of a template.
struct PaneConfig {
    std::string role;
    std::string command;  // the complete command line that starts the agent program
    std::optional<std::string> agent{};
    // The tools the role's agent may use; none imposes no list (different from an empty list).
    std::optional<std::vector<std::string>> tools{};
    bool operator==(const PaneConfig&) const = default;
};

// A workspace template. Build it with Template::checked, never field by field.
struct Template {
    std::string layout;
    std::vector<PaneConfig> panes;
    std::string entry_role = "researcher";
    std::optional<std::string> agent{};  // the template-wide agent
    // Whether the panes may be launched isolated from the user's own agent customisation; the
    // backends isolate only when this and the launch isolation setting are both true.
    bool isolate = true;
    std::string mode = "panes";  // "panes", or "hub": only the entry role gets a pane
    bool operator==(const Template&) const = default;

    // The template, once `entry_role` is known to be the role of one of its panes. Otherwise
    // throws InvalidValue "Template's entry_role 'x' is not one of its panes' roles ['a', 'b']"
    // (the distinct roles sorted; "[]" without panes). Nothing else is checked.
    static Template checked(Template fields);
};

// What decided the agent of a run.
enum class AgentResolutionSource {
    env,        // ZEMBREL_AGENT
    config,     // `default` in the [agent] table of config.toml
    fallback,   // the only agent program installed
    none,       // no agent program installed
    ambiguous,  // several installed and none configured
};

// "env", "config", "fallback", "none" or "ambiguous".
std::string_view source_name(AgentResolutionSource source);

struct AgentResolution {
    std::optional<std::string> agent;  // none exactly for the sources none and ambiguous
    AgentResolutionSource source;
    bool operator==(const AgentResolution&) const = default;
};

struct RoleChange {
    std::string role;
    std::string old_command;
    std::string new_command;
    bool operator==(const RoleChange&) const = default;
};

// What a reset of templates.toml would write and change.
struct ResetPlan {
    std::string text;                            // the complete new file
    std::vector<std::string> removed_templates;  // the user's templates the new text drops, sorted
    std::vector<RoleChange> role_changes;        // roles whose launch command would change
    bool changed = false;                        // whether applying the plan changes anything
    bool operator==(const ResetPlan&) const = default;
};

}  // namespace zembrel::config
