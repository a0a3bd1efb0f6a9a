// The command line of each agent program, as far as the tool uses it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent.hpp"

namespace fake_agent {

// A command line the real program would refuse; `what()` is its error text.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What to do: run the interactive program, or one of the one-shot answers.
enum class Action { interactive, print, version, list_models };

struct Options {
    Action action = Action::interactive;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> permission_mode;
    std::vector<std::string> setting_sources{"user", "project", "local"};
    bool strict_mcp_config = false;
    std::optional<std::string> settings;  // a path, or JSON text when it begins with "{"
    std::optional<std::vector<std::string>> tools;
    std::optional<std::string> autocompact;
    std::optional<std::string> system_prompt_file;
    std::optional<std::string> name;
    std::optional<std::string> session_id;
    std::optional<std::string> resume;
    std::optional<std::string> output_format;
    bool verbose = false;
    std::optional<std::string> mcp_config;
    std::vector<std::string> config_overrides;  // codex -c key=value
    std::optional<std::string> sandbox;
    std::optional<std::string> approval;
    bool force = false;
    std::optional<std::string> prompt;  // the positional prompt, if any
};

// Parses the arguments after the program name the way `kind`'s program reads them.
// Throws UsageError for an unknown flag, a missing value or a value the program rejects.
Options parse_options(AgentKind kind, const std::vector<std::string>& args);

}  // namespace fake_agent
