#include "zembrel/agents/codex.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "zembrel/agents/hooks.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::agents {

std::optional<std::string> _patch_text(const Json& tool_input) {
    if (tool_input.is_string()) return tool_input.get<std::string>();
    if (!tool_input.is_object()) return std::nullopt;
    const auto command = tool_input.find("command");
    if (command == tool_input.end()) return std::nullopt;
    if (command->is_string()) return command->get<std::string>();
    if (!command->is_array() || command->empty()) return std::nullopt;
    const Json& head = command->front();
    if (!head.is_string() || head.get_ref<const std::string&>() != "apply_patch") return std::nullopt;
    std::string text;
    for (std::size_t i = 1; i < command->size(); ++i) {
        if (i > 1) text += '\n';
        const Json& element = (*command)[i];
        // Any other value is written as compact JSON: it starts with no prefix and has no line
        // break, so it can never name a path.
        text += element.is_string() ? element.get<std::string>() : json_out::dump(element, json_out::Style::compact);
    }
    return text;
}

std::vector<std::string> _paths_from_patch(std::string_view patch) {
    std::vector<std::string> found;
    for (const std::string& line : pyfmt::splitlines(patch)) {
        for (const std::string_view prefix : PATCH_PATH_PREFIXES) {
            if (line.starts_with(prefix)) {
                found.push_back(pyfmt::strip(std::string_view(line).substr(prefix.size())));
                break;
            }
        }
    }
    return found;
}

std::vector<std::string> patch_write_paths(const Json& tool_input, std::string_view tool_name) {
    if (tool_name != "apply_patch") return {};
    const std::optional<std::string> patch = _patch_text(tool_input);
    std::vector<std::string> found = patch ? _paths_from_patch(*patch) : std::vector<std::string>{};
    if (found.empty()) found.emplace_back(UNPARSEABLE_PATCH_PATH);
    return found;
}

std::string CodexAgent::write_path(const Json& tool_input) const { return write_paths(tool_input).front(); }

std::vector<std::string> CodexAgent::write_paths(const Json& tool_input) const { return patch_write_paths(tool_input); }

int CodexAgent::emit_denial(std::string_view reason, std::ostream& out, std::ostream&) const {
    return emit_pretooluse_denial(reason, out);
}

bool CodexAgent::is_installed() const { return process::which("codex").has_value(); }

std::vector<std::string> CodexAgent::extra_degradations() const {
    return {
        "codex: shell_command/exec_command writes are not guarded by the PreToolUse hook - only apply_patch is "
        "(AD-1).",
        "codex: read-only enforcement needs a one-time hook-trust ceremony ('zembrel doctor') - until it's "
        "completed, read-only roles launch with --sandbox read-only instead.",
        "codex: apply_patch's PreToolUse payload shape is confirmed from the shipped binary's schema and model "
        "instructions, not a live capture - re-verify after 2026-09-25 (spike S2).",
    };
}

}  // namespace zembrel::agents
