/*
 * Answers the Agent interface for `cursor-agent` without keeping state of its own. Hook work is
 * passed on to cursor_hooks, the program is found and run through support/process, and the
 * remaining methods build the text that is typed or printed.
 */
#include "zembrel/agents/cursor.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "zembrel/agents/cursor_hooks.hpp"
#include "zembrel/agents/hooks.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::agents {

bool CursorAgent::is_installed() const { return process::which("cursor-agent").has_value(); }

// Role and options are ignored, so the persona cannot travel on the command line; prompt_prefix
// supplies it as text instead.
std::string CursorAgent::launch_command(std::string_view, std::string_view base_command, const LaunchOptions&) const {
    return std::string(base_command);
}

std::string CursorAgent::prompt_prefix(std::string_view, const std::optional<std::string>& prompt_file) const {
    if (!prompt_file) return "";
    return "Read " + *prompt_file +
           " completely. Adopt its responsibilities, workflow, constraints and output format exactly. Apply it to the "
           "following request: ";
}

std::string CursorAgent::write_path(const Json& tool_input) const { return file_path_member(tool_input); }

std::vector<std::string> CursorAgent::install_hooks() const {
    // A std::set iterates in ascending order: "Edit|Write".
    return cursor_hooks::install_hooks(strings::join(write_tools(), "|"));
}

std::vector<std::string> CursorAgent::uninstall_hooks() const { return cursor_hooks::uninstall_hooks(); }

std::vector<std::string> CursorAgent::hook_files() const { return {cursor_hooks::hooks_path()}; }

// The denial is carried by the exit status and the error stream; the output stream is left unused.
int CursorAgent::emit_denial(std::string_view reason, std::ostream&, std::ostream& err) const {
    err << reason << '\n';
    err.flush();
    return 2;
}

std::vector<std::string> CursorAgent::extra_degradations() const {
    return {"cursor: the Stop hook only fires in the interactive TUI - a headless run would not hand off."};
}

// Failure to start, a timeout and a nonzero status all give no catalogue, so partial output of a
// failed run is never taken for the list.
std::optional<std::vector<std::string>> CursorAgent::list_models() const {
    process::RunResult result;
    try {
        result = process::run({"cursor-agent", "--list-models"}, {.timeout = CURSOR_LIST_MODELS_TIMEOUT_SECONDS});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (result.timed_out || result.returncode != 0) return std::nullopt;
    std::vector<std::string> models;
    // Undecodable bytes are replaced instead of failing the whole list. Output "a\n\n b \n" gives
    // {"a", "b"}.
    for (const std::string& line : pyfmt::splitlines(pyfmt::decode_replace(result.out))) {
        std::string model = pyfmt::strip(line);
        if (!model.empty()) models.push_back(std::move(model));
    }
    // A caller that gets a list can rely on it holding at least one model.
    if (models.empty()) return std::nullopt;
    return models;
}

std::vector<std::string> CursorAgent::retune_text(const std::optional<std::string>& model,
                                                  const std::optional<std::string>&) const {
    // An empty model counts as none; otherwise "/model " would be typed without an id.
    if (!model || model->empty()) return {};
    return {"/model " + *model};
}

}  // namespace zembrel::agents
