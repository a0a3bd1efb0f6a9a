// `--list-templates` and `--list-agents`, each for people and (with --json) as one JSON object on
// one line. Everything goes to `out`; nothing is changed.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "zembrel/config/templates.hpp"

namespace zembrel::cli {

// {"default": <agent or null>, "source": "<how it was resolved>"}; never fails for want of an
// agent. Reads only the inherited environment, the configuration and the installed agents.
void _print_agent_listing_json(std::ostream& out);

// {"templates": [...], "default": "default"}, templates by name. `templates_path` (when given and
// non-empty, taken as typed) replaces the user's templates file, read once as given (a pipe or a
// fifo too; a directory throws OsError); a file that does not parse as templates leaves the
// built-ins alone.
void _print_template_listing_json(const std::optional<std::string>& templates_path, std::ostream& out);

// "<agent>: detected|not found[ (default)]" per known agent, with what a detected agent lacks
// indented below it.
void _print_agent_listing(const std::string& resolved, std::ostream& out);

// Each template name, then "  <role> [<agent or ?>] <command>" per pane, the templates built with
// the run's choices. Errors of the user's templates file pass through before anything is written.
void _print_template_listing(std::ostream& out, const config::TemplateChoices& choices = {});

}  // namespace zembrel::cli
