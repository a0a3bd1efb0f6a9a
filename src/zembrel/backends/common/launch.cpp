/*
 * Builds what starts an agent in a pane, in one of two forms: a shell line that sets up directory
 * and environment before the command, or a LaunchSpec with argument words, environment and working
 * directory. Both forms refuse an unusable command before building anything. The shell line can be
 * stored with write_launch_script and run through source_command. The remaining helpers find the
 * role's prompt file, title the pane, and record the model and effort taken from the command.
 */
#include "zembrel/backends/common/launch.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>

#include "zembrel/agents/registry.hpp"
#include "zembrel/platform/assets.hpp"
#include "zembrel/backends/common/presence.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/config/tiers.hpp"
#include "zembrel/tiers/models_flags.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/tiers/session.hpp"

namespace zembrel::backends::common {

namespace {

// The path is handed on only if the file exists, so an agent receives either a present file or
// none.
std::optional<std::string> existing_prompt_file(const std::string& role) {
    std::string path = role_prompt_file(role);
    if (files::is_file(path)) return path;
    return std::nullopt;
}

}  // namespace

void refuse_bad_command(const std::string& role, const std::string& command) {
    if (const std::optional<std::string> problem = tiers::models::check_command(command)) {
        throw InvalidValue("Refusing to launch '" + role + "': " + *problem);
    }
    try {
        // The words are discarded; the split runs only to bring out quoting errors now, under the
        // role's name, instead of later in launch_spec.
        shlex::split(command);
    } catch (const InvalidValue& error) {
        throw InvalidValue("Refusing to launch '" + role + "': cannot split command line: " + error.what());
    }
}

// Skips leading shell setup to find the program: "export A=1 && B=2 agent --fast" gives "agent". A
// command that cannot be split, or that holds nothing but setup, is returned whole.
std::string launched_program(const std::string& command) {
    std::vector<std::string> words;
    try {
        words = shlex::split(command);
    } catch (const std::exception&) {
        return command;
    }
    const auto assignment = [](const std::string& word) {
        const std::size_t equals = word.find('=');
        // An empty word has no equals sign and returns before front() is reached, which would be
        // undefined on it. A leading digit rules out a shell variable name.
        if (equals == 0 || equals == std::string::npos || std::isdigit(static_cast<unsigned char>(word.front()))) {
            return false;
        }
        // Only the part before the equals sign is checked, so "--model=x" fails on its dashes and
        // is not taken for an assignment.
        return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(equals),
                           [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); });
    };
    for (const std::string& word : words) {
        if (word == "export" || word == "&&" || word == ";" || assignment(word)) continue;
        return word;
    }
    return command;
}

std::string launch_command_text(const LaunchCommandArgs& args) {
    refuse_bad_command(args.pane.role, args.command);
    const PaneEnvironment env = pane_environment(args.pane);
    // The first environment entry must hold the working directory, since its value becomes the cd
    // target. Joining with && means that a failed cd skips the exports.
    std::string line = "clear && cd " + shlex::quote(env.front().second) + " && ";
    // Values are quoted but names are not, so a name has to be a valid shell variable name.
    for (const auto& [name, value] : env) line += "export " + name + "=" + shlex::quote(value) + " && ";
    line += args.banner;
    // The agent records its process id: whether text may be typed into the pane is judged by it.
    line += recording_agent_pid(agent_pid_path(args.pane.root, args.pane.instance, args.pane.role), args.command);
    line += '\n';
    return line;
}

// The role goes into the file name, so roles of one instance get separate scripts and a relaunch
// of a role reuses its path.
std::string launch_script_path(const std::string& root, const std::string& instance, const std::string& role) {
    return paths::join(state::session_marker_dir(root, instance), "launch-" + role + ".sh");
}

std::string write_launch_script(const std::string& root, const std::string& instance, const std::string& role,
                                const std::string& text) {
    const std::string path = launch_script_path(root, instance, role);
    std::string content = text;
    if (!content.ends_with('\n')) content += '\n';
    // Replaced atomically: a relaunch rewrites the script that a pane's shell may be reading.
    state::write_state_file(path, content);
    return path;
}

// The dot command runs the script in the pane's current shell, so its cd and exports take effect
// there instead of ending with a child process.
std::string source_command(const std::string& script_path) { return ". " + shlex::quote(script_path); }

std::string role_prompt_file(const std::string& role) {
    return paths::join(platform::assets::prompts_dest(), role + ".prompt.md");
}

std::string command_with_baked_persona(const agents::Agent& agent, const std::string& role, const std::string& command,
                                       const BakeOptions& options) {
    const bool read_only =
        std::find(config::READ_ONLY_ROLES.begin(), config::READ_ONLY_ROLES.end(), role) != config::READ_ONLY_ROLES.end();
    // The agent decides how the persona enters the command line; this function only gathers the
    // inputs. The prompt file and the autocompact setting are looked up at each call, so a later
    // launch picks up changes to them.
    return agent.launch_command(role, command,
                                {.prompt_file = existing_prompt_file(role),
                                 .read_only = read_only,
                                 .instance = options.instance,
                                 .root = options.root,
                                 .tools = options.tools,
                                 .isolate = options.isolate,
                                 .autocompact = config::load_autocompact_tokens(role)});
}

std::string role_prompt_prefix(const agents::Agent& agent, const std::string& role) {
    return agent.prompt_prefix(role, existing_prompt_file(role));
}

// A label is used at full length, while an instance name is cut: "workbench-3" with role "builder"
// gives "workbenc · builder". An empty label counts as none.
std::string display_title(const std::optional<std::string>& label, const std::string& instance,
                          const std::string& role) {
    std::string head;
    if (label && !label->empty()) {
        head = *label;
    } else {
        // Eight characters, not bytes: an instance name may hold any text.
        const std::u32string chars = pyfmt::decode_utf8(instance);
        head = pyfmt::encode_utf8(std::u32string_view(chars).substr(0, 8));
    }
    return head + " \u00b7 " + role;
}

void record_launch_tune(const std::optional<std::string>& root, const std::optional<std::string>& instance,
                        const std::string& role, const std::string& command) {
    // A tune is stored per instance and role, so without both root and instance there is no place
    // for it and the call does nothing.
    if (!root || root->empty() || !instance || instance->empty()) return;
    const auto [model, effort] = config::command_tune(command);
    tiers::set_pane_tune({.root = *root, .instance = *instance}, role, model, effort);
}

std::string backend_state_dir(const std::string& backend) {
    const char* configured = std::getenv("XDG_STATE_HOME");
    // An empty XDG_STATE_HOME counts as unset, as the XDG base directory convention asks;
    // otherwise the path would lose its base.
    const std::string base = configured != nullptr && *configured != '\0' ? std::string(configured)
                                                                           : paths::expanduser("~/.local/state");
    return paths::join(base, "zembrel", backend);
}

// The command is checked as the caller gave it, before the agent adds its persona. The words
// returned come from splitting the extended command, so the agent has to return text that still
// splits cleanly.
LaunchSpec launch_spec(const LaunchSpecArgs& args) {
    refuse_bad_command(args.pane.role, args.command);
    const std::unique_ptr<agents::Agent> agent = resolve_agent(args.pane.agent_name);
    const std::string baked = command_with_baked_persona(
        *agent, args.pane.role, args.command,
        {.instance = args.pane.instance, .root = args.pane.root, .tools = args.tools, .isolate = args.isolate});
    PaneEnvironment env = pane_environment(args.pane);
    std::string cwd = state::resolve_root(args.pane.root, args.pane.instance);
    return {shlex::split(baked), std::move(env), std::move(cwd)};
}

}  // namespace zembrel::backends::common
