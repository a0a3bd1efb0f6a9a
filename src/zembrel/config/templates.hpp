// Workspace templates: the two built-in ones, the user's own from templates.toml (with the
// one-time upgrade of their older shape), the registry that lays the user's over the built-ins,
// and the panes of roles that a template does not hold.
//
// Nothing is cached: every call reads templates.toml (and config.toml when the run's agent is
// taken from it) again and builds every template anew.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "zembrel/config/config.hpp"
#include "zembrel/config/records.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/tiers/tiers.hpp"

namespace zembrel::config {

// A template name that names no template: get_template's error, told apart from the other lookups
// a template build makes (an unknown agent of a pane), which fail the same way.
class UnknownTemplate : public LookupFailure {
public:
    using LookupFailure::LookupFailure;
};

// Templates by name, in the order they were laid down.
using TemplateMap = nlohmann::ordered_map<std::string, Template>;

// The run's choices that templates are built with. A build passes its own; a member left none is
// read from what this process was handed: load_agent() for the agent, ZEMBREL_CLAUDE_BINARY for
// the program that starts claude panes.
struct TemplateChoices {
    std::optional<std::string> agent{};
    std::optional<std::string> claude_binary{};
};

// `claude_binary` when given, else ZEMBREL_CLAUDE_BINARY (read now) when set.
std::optional<std::string> claude_binary_or_environment(const std::optional<std::string>& claude_binary);

// `command` with its first word replaced by `claude_binary` when `agent` is exactly "claude" and
// the program and the command are non-empty; otherwise unchanged. Without a program, the one
// ZEMBREL_CLAUDE_BINARY names (read now).
std::string _apply_ai_override(std::string_view command, std::string_view agent);
std::string _apply_ai_override(std::string_view command, std::string_view agent,
                               const std::optional<std::string>& claude_binary);

// One claude pane per role: the role's built-in command (with the claude program override) and
// its tools. Throws MissingKey for a role without a built-in command.
std::vector<PaneConfig> _panes(const std::vector<std::string_view>& roles, const TemplateChoices& choices = {});

// "default" and "hub": layout "default_main_left_grid_right", entry role "chief", the eight
// roles' claude panes; mode "panes" and "hub". Reads no file.
TemplateMap _builtin_templates(const TemplateChoices& choices = {});

// The pane a role gets outside a template's panes (lazy reveal, hub workers): the run's agent,
// the command composed from the role tables (with the session's tier override when given), the
// role's built-in tools.
PaneConfig canonical_pane(std::string_view role, const tiers::SessionRef* session = nullptr,
                          const TemplateChoices& choices = {});

struct UserTemplateOptions {
    std::optional<std::string> path{};   // none: user_templates_path()
    std::string agent = "claude";        // the run's agent
    const tiers::SessionRef* session = nullptr;
    std::optional<std::string> claude_binary{};  // none: ZEMBREL_CLAUDE_BINARY
    // The file's text, already read (files::read_named_file) from a file the user named, which
    // may be a pipe that gives its text once: `path` is then only named in messages, and read
    // again only to upgrade an older shape of a regular file there in place.
    std::optional<std::string> text{};
};

// The templates of templates.toml in file order; empty without a file. An older shape (a `panes`
// list) is upgraded in the file first, with a backup. Throws InvalidValue naming the file (and
// the template) for anything that cannot be built; the first bad template ends the load.
TemplateMap load_user_templates(const UserTemplateOptions& options = {});

// Rewrites old-shape templates (`panes` of role/command tables) as `roles` plus `commands` for
// the commands that differ from the built-in ones, after a backup. True when it wrote the file.
bool _migrate_old_shape(const std::string& path);

// Every template for the run's agent (the choices', else load_agent()): the built-ins with the
// user's laid over them.
TemplateMap all_templates(const tiers::SessionRef* session = nullptr, const TemplateChoices& choices = {});

// The same for listings that must work while the agent setup or templates.toml is broken: the
// agent comes from `agent_resolution` (else resolve_agent_status()), "claude" when it names none,
// and user templates that fail to load are left out, all of them. `text`: the file's text, read
// already from a file the user named (UserTemplateOptions::text).
TemplateMap all_templates_for_status(const std::optional<AgentResolution>& agent_resolution = std::nullopt,
                                     const std::optional<std::string>& path = std::nullopt,
                                     const std::optional<std::string>& text = std::nullopt);

// The template of that name. Throws UnknownTemplate "Unknown template 'x'. Known templates: ..."
// (every name, sorted).
Template get_template(std::string_view name, const tiers::SessionRef* session = nullptr,
                      const TemplateChoices& choices = {});

// Every template name, sorted.
std::vector<std::string> list_templates();

// Role to agent for the panes of the named template that have an agent; empty for none or an
// unknown name.
nlohmann::ordered_map<std::string, std::string> template_pane_agents(const std::optional<std::string>& template_name);

}  // namespace zembrel::config
