/*
 * Maintains the tool's entries in Cursor's hook file through the shared helpers of agents/hooks.
 * Here an entry holds its command directly, not in an inner "hooks" list, so the shape check runs
 * with nesting off and commands_of stands in for nested_commands_of.
 */
#include "zembrel/agents/cursor_hooks.hpp"

#include <nlohmann/json.hpp>

#include "zembrel/agents/homes.hpp"
#include "zembrel/agents/hooks.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::agents::cursor_hooks {

namespace {

constexpr std::string_view INSTALL_PURPOSE = "add its handoff and guard hooks there";
constexpr std::string_view PROGRAM = "Cursor's agent";

}  // namespace

std::string hooks_path() { return paths::join(default_home(AgentHome::cursor), "hooks.json"); }

// The result holds exactly one item. An entry without a text command gives an empty optional,
// which matches no command, so such an entry is neither taken for the tool's nor removed.
std::vector<std::optional<std::string>> commands_of(const Json& entry) {
    const auto command = entry.is_object() ? entry.find("command") : entry.end();
    if (!entry.is_object() || command == entry.end() || !command->is_string()) return {std::nullopt};
    return {command->get<std::string>()};
}

std::vector<std::string> install_hooks(std::string_view matcher) {
    assert_path_independent_command(HANDOFF_HOOK_COMMAND);
    assert_path_independent_command(GUARD_HOOK_COMMAND);
    const std::string path = hooks_path();
    Json doc = read_json_document(path, INSTALL_PURPOSE, HOOKS_RETRY_HINT);
    check_hooks_shape(path, doc, PROGRAM, false, INSTALL_PURPOSE);
    // emplace keeps a version the user already has. It also has to precede the reference to
    // "hooks", because adding a member to the document may move that value.
    doc.emplace("version", CURSOR_HOOKS_VERSION);
    Json& hooks = doc.emplace("hooks", Json::object()).first.value();
    // Both members exist before either is referred to: adding a member may move the others.
    hooks.emplace("stop", Json::array());
    hooks.emplace("preToolUse", Json::array());
    Json& stop = hooks["stop"];
    Json& pre_tool_use = hooks["preToolUse"];
    bool added = false;
    if (!entry_installed(stop, HANDOFF_HOOK_COMMAND, commands_of)) {
        stop.push_back({{"command", HANDOFF_HOOK_COMMAND}});
        added = true;
    }
    // Only the command is compared: a guard entry that is already there keeps its own matcher,
    // even when `matcher` differs.
    if (!entry_installed(pre_tool_use, GUARD_HOOK_COMMAND, commands_of)) {
        pre_tool_use.push_back({{"command", GUARD_HOOK_COMMAND}, {"matcher", matcher}});
        added = true;
    }
    if (!added) return {};
    write_json_document(path, doc, HOOKS_BACKUP_SUFFIX);
    return {path};
}

std::vector<std::string> uninstall_hooks() {
    // A file left holding only its "version" is ours alone.
    return uninstall_hook_file(hooks_path(), PROGRAM, false,
                               {{"stop", HANDOFF_HOOK_COMMAND}, {"preToolUse", GUARD_HOOK_COMMAND}}, commands_of,
                               [](const Json& doc) { return doc.empty() || (doc.size() == 1 && doc.contains("version")); });
}

}  // namespace zembrel::agents::cursor_hooks
