// How every agent pane is started: the launch line that the role's launch script holds (the
// pane_env environment exported), the script itself, and the agent command line with the role's
// persona baked in.
// The tmux and cmux backends call these from their pane launch; the headless workers take the
// same launch as a LaunchSpec. Plain functions without state; the file work is small (the session
// state directory, the launch script, the prompt file test).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/agents/base.hpp"
#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/backends/common/tunables.hpp"

namespace zembrel::backends::common {

// Throws InvalidValue "Refusing to launch '<role>': <problem>" when the command line's model
// flags are unusable (tiers::models::check_command), or "Refusing to launch '<role>': cannot split
// command line: <message>" when shell rules cannot split it: typed into a pane, an open quote
// would turn every later prompt into shell input.
void refuse_bad_command(const std::string& role, const std::string& command);

struct LaunchCommandArgs {
    PaneEnvironmentArgs pane;
    std::string command;  // the complete agent command line (command_with_baked_persona)
    std::string banner{};  // shell text run before the agent, ending in " && " when not empty
};

// "clear && cd <root> && export NAME=<value> && ... <banner><command>\n", values shell-quoted,
// banner inserted as it is, the command wrapped by recording_agent_pid (the role's agent pid
// file). Refuses first (refuse_bad_command), before the environment is built or any agent resolved.
std::string launch_command_text(const LaunchCommandArgs& args);

// The program a pane's command line starts, as the user named it: its first word after the
// "export NAME=value &&" settings a launch may put ahead of it (a hub entry's). The whole text when
// shell rules cannot split it or it names no program.
std::string launched_program(const std::string& command);

// The role's launch script, "launch-<role>.sh" in the session state directory.
std::string launch_script_path(const std::string& root, const std::string& instance, const std::string& role);

// Writes `text` (plus a line feed when it lacks one) as the role's launch script, replacing it
// whole, creating the session state directory; returns its path. File-system errors pass.
std::string write_launch_script(const std::string& root, const std::string& instance, const std::string& role,
                                const std::string& text);

// What a pane's shell is given to run the launch script: ". <quoted path>" (`.` rather than
// `source`, which not every POSIX shell knows).
std::string source_command(const std::string& script_path);

// The role's persona prompt file: "<role>.prompt.md" in the rendered prompts folder. Not checked.
std::string role_prompt_file(const std::string& role);

struct BakeOptions {
    std::string instance{};
    std::optional<std::string> root{};
    std::optional<std::vector<std::string>> tools{};
    bool isolate = true;
};

// The agent's complete command line for the role, grown from the template's `command`: the
// adapter's launch command with the prompt file (when it exists as a regular file), the role's
// read-only flag and its autocompaction setting.
std::string command_with_baked_persona(const agents::Agent& agent, const std::string& role, const std::string& command,
                                       const BakeOptions& options = {});

// The text typed ahead of the role's first prompt (possibly empty).
std::string role_prompt_prefix(const agents::Agent& agent, const std::string& role);

// "<label> · <role>", the label being the first 8 characters of the instance when none or empty.
std::string display_title(const std::optional<std::string>& label, const std::string& instance,
                          const std::string& role);

// Records the model and effort of the template's command line as the role's pane tune, so a later
// retune can tell whether the pane already runs what is asked. Does nothing for a session without
// an instance name (or without a root); a pane-tune file that cannot be written is logged, not
// raised. Called before the launch line is composed, so a refused launch still leaves the record.
void record_launch_tune(const std::optional<std::string>& root, const std::optional<std::string>& instance,
                        const std::string& role, const std::string& command);

// "$XDG_STATE_HOME/zembrel/<backend>" (taken as it is), or "~/.local/state/zembrel/<backend>".
// Creates nothing.
std::string backend_state_dir(const std::string& backend);

// A launch without a shell, for a caller that starts the agent as its own child process.
struct LaunchSpec {
    std::vector<std::string> argv;
    PaneEnvironment env;
    std::string cwd;
    bool operator==(const LaunchSpec&) const = default;
};

struct LaunchSpecArgs {
    PaneEnvironmentArgs pane;
    std::string command;  // the template's agent command line
    std::optional<std::vector<std::string>> tools{};
    bool isolate = true;
};

// Refuses as launch_command_text does, bakes the persona with the adapter of `pane.agent_name`,
// and splits the result into argv; cwd is the session's working folder.
LaunchSpec launch_spec(const LaunchSpecArgs& args);

}  // namespace zembrel::backends::common
