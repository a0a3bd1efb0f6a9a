/*
 * Turns a program's arguments into an Options through a table of flags for each agent kind. A
 * table row holds a flag's spellings, whether it takes a value, and a setter that writes into the
 * Options it is given. parse_options looks up each argument that begins with "-", runs the setters
 * in command-line order, so a later flag can overwrite an earlier one, and deals with the
 * positional words once the loop is over. A setter may refuse its value by throwing UsageError,
 * which leaves the caller without any Options.
 */
#include "options.hpp"

#include "text.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace fake_agent {

namespace {

using Setter = std::function<void(Options&, const std::string&)>;

// One row of a table. takes_value decides whether parse_options may consume the next argument, and
// set is handed "" for a flag without a value.
struct Flag {
    std::vector<std::string_view> names;
    bool takes_value;
    Setter set;
};

// Compares the whole string, case included; `flag` serves the error text alone.
void require_one_of(const std::string& flag, const std::string& value, std::initializer_list<std::string_view> allowed) {
    if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return;
    throw UsageError("error: invalid value '" + value + "' for '" + flag + "'");
}

// The member pointer is captured by value, so the setter is bound to no particular Options. Given
// twice, the last value stands.
Setter text(std::optional<std::string> Options::*member) {
    return [member](Options& o, const std::string& v) { o.*member = v; };
}

Setter on(bool Options::*member) {
    return [member](Options& o, const std::string&) { o.*member = true; };
}

// The flags that choose an action share one field: "-p --version" ends as version.
Setter act(Action action) {
    return [action](Options& o, const std::string&) { o.action = action; };
}

std::vector<Flag> claude_flags() {
    return {
        {{"--model"}, true, text(&Options::model)},
        {{"--effort"}, true, text(&Options::effort)},
        {{"--permission-mode"}, true, text(&Options::permission_mode)},
        {{"--setting-sources"}, true,
         [](Options& o, const std::string& v) {
             // The list replaces the three defaults instead of adding to them: "user,local" leaves
             // those two in that order.
             o.setting_sources.clear();
             for (const auto& source : split(v, ',')) {
                 require_one_of("--setting-sources", source, {"user", "project", "local"});
                 o.setting_sources.push_back(source);
             }
         }},
        {{"--strict-mcp-config"}, false, on(&Options::strict_mcp_config)},
        {{"--settings"}, true, text(&Options::settings)},
        // The plugin that carries the role commands of isolated panes: accepted, not loaded.
        {{"--plugin-dir"}, true, [](Options&, const std::string&) {}},
        {{"--tools"}, true, [](Options& o, const std::string& v) { o.tools = split(v, ','); }},
        {{"--autocompact"}, true, text(&Options::autocompact)},
        {{"--append-system-prompt-file"}, true, text(&Options::system_prompt_file)},
        {{"--name"}, true, text(&Options::name)},
        {{"-p", "--print"}, false, act(Action::print)},
        {{"--session-id"}, true, text(&Options::session_id)},
        {{"--resume", "-r"}, true, text(&Options::resume)},
        {{"--output-format"}, true,
         [](Options& o, const std::string& v) {
             // Checked before the assignment, so a refused value never reaches the field.
             require_one_of("--output-format", v, {"text", "json", "stream-json"});
             o.output_format = v;
         }},
        {{"--verbose"}, false, on(&Options::verbose)},
        {{"--mcp-config"}, true, text(&Options::mcp_config)},
        {{"--version", "-v"}, false, act(Action::version)},
    };
}

std::vector<Flag> codex_flags() {
    return {
        {{"--model", "-m"}, true, text(&Options::model)},
        {{"--config", "-c"}, true,
         [](Options& o, const std::string& v) {
             // Only the presence of "=" is checked. The text is kept whole, and repeated overrides
             // pile up in the order given.
             if (v.find('=') == std::string::npos) throw UsageError("error: config override must be key=value: " + v);
             o.config_overrides.push_back(v);
         }},
        {{"--sandbox", "-s"}, true,
         [](Options& o, const std::string& v) {
             require_one_of("--sandbox", v, {"read-only", "workspace-write", "danger-full-access"});
             o.sandbox = v;
         }},
        {{"--ask-for-approval", "-a"}, true,
         [](Options& o, const std::string& v) {
             require_one_of("--ask-for-approval", v, {"untrusted", "on-failure", "on-request", "never"});
             o.approval = v;
         }},
        {{"--version", "-V"}, false, act(Action::version)},
    };
}

std::vector<Flag> cursor_flags() {
    return {
        {{"--model", "-m"}, true, text(&Options::model)},
        {{"--force", "-f"}, false, on(&Options::force)},
        {{"--list-models"}, false, act(Action::list_models)},
        {{"--version", "-v"}, false, act(Action::version)},
    };
}

std::vector<Flag> flags_of(AgentKind kind) {
    switch (kind) {
        case AgentKind::claude: return claude_flags();
        case AgentKind::codex: return codex_flags();
        case AgentKind::cursor: return cursor_flags();
    }
    // A kind outside the cases above gets an empty table, which makes every flag unknown.
    return {};
}

// Spellings match exactly, so abbreviations are not found. The result points into `flags` and is
// valid only while that vector lives unchanged; nullptr means no match.
const Flag* find_flag(const std::vector<Flag>& flags, std::string_view name) {
    for (const auto& flag : flags) {
        if (std::find(flag.names.begin(), flag.names.end(), name) != flag.names.end()) return &flag;
    }
    return nullptr;
}

}  // namespace

Options parse_options(AgentKind kind, const std::vector<std::string>& args) {
    Options options;
    const auto flags = flags_of(kind);
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as positional words.
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        // Only a "--" argument is split, and at its first "=": "--config=a=b" gives "--config" and
        // "a=b". "--model=" gives an empty value, which still counts as given.
        if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const Flag* flag = find_flag(flags, name);
        if (flag == nullptr) throw UsageError("error: unknown option '" + name + "'");
        // The next argument is taken as it stands, even when it begins with "-", and the index
        // moves past it.
        if (flag->takes_value && !value) {
            if (i + 1 >= args.size()) throw UsageError("error: option '" + name + "' argument missing");
            value = args[++i];
        } else if (!flag->takes_value && value) {
            throw UsageError("error: option '" + name + "' takes no argument");
        }
        flag->set(options, value.value_or(""));
    }
    // `codex debug models` is the one subcommand the tool runs.
    if (kind == AgentKind::codex && !positional.empty() && positional[0] == "debug") {
        // The subcommand is exactly two words; "debug" alone is refused too.
        if (positional.size() != 2 || positional[1] != "models") throw UsageError("error: unknown debug command");
        // Set after the loop, so it wins over an action chosen by a flag.
        options.action = Action::list_models;
        return options;
    }
    if (positional.size() > 1) throw UsageError("error: unexpected argument '" + positional[1] + "'");
    // An empty positional word still sets the prompt, to ""; with no word at all it stays unset.
    if (!positional.empty()) options.prompt = positional[0];
    // Tested after the loop, so the order of the two flags does not matter.
    if (options.session_id && options.resume) {
        throw UsageError("Error: --session-id cannot be used with --resume");
    }
    return options;
}

}  // namespace fake_agent
