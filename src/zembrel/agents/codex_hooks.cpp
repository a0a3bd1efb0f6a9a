/*
 * Adds, removes and checks the tool's two entries in Codex's hook file. Installing and removing go
 * through the shared document helpers of agents/hooks, with nested_commands_of telling them which
 * commands an entry runs. The trust check reads both files itself and turns failures into false,
 * where installing throws. All three use the same normalized path text, because that text is also
 * the first part of the keys looked up in config.toml.
 */
#include "zembrel/agents/codex_hooks.hpp"

#include <nlohmann/json.hpp>
#include <cstdlib>

#include "zembrel/agents/homes.hpp"
#include "zembrel/agents/hooks.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_in.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/toml_doc.hpp"

namespace zembrel::agents::codex_hooks {

namespace {

constexpr std::string_view INSTALL_PURPOSE = "add its handoff and guard hooks there";
constexpr std::string_view PROGRAM = "Codex";

// `path` with empty and "." parts and a trailing "/" dropped; ".." and links are left as they are,
// because Codex forms its trust keys from the path text the same way.
std::string pure_path(std::string_view path) {
    // Exactly two leading slashes are kept as a root of their own, while one, or three and more,
    // become a single "/": "//a" stays "//a", but "///a//./b/" becomes "/a/b".
    std::string root;
    if (path.starts_with("//") && !path.starts_with("///")) {
        root = "//";
    } else if (path.starts_with('/')) {
        root = "/";
    }
    std::string rest;
    std::size_t start = 0;
    // The bound includes path.size(), where substr still gives an empty part; a start beyond it
    // would throw. After the last part, start is at least size + 1, which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!rest.empty()) rest += '/';
            rest += part;
        }
        start = end + 1;
    }
    if (root.empty() && rest.empty()) return ".";
    return root + rest;
}

Json command_entry(std::string_view command) {
    return {{"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}};
}

// The entry list of `event` in "hooks", added at the end when missing.
Json& event_list(Json& doc, const char* event) {
    // emplace leaves an existing member as it is and returns it, so the user's entries survive.
    // The returned reference lasts only until another member is added beside it, which may move
    // the list.
    Json& hooks = doc.emplace("hooks", Json::object()).first.value();
    return hooks.emplace(event, Json::array()).first.value();
}

}  // namespace

std::string resolve_codex_home() {
    const char* configured = std::getenv("CODEX_HOME");
    if (configured && *configured) return paths::expanduser(configured);
    return default_home(AgentHome::codex);
}

// A home of "/x//codex/" gives "/x/codex/hooks.json", the same text hooks_trusted puts in its
// keys.
std::string hooks_path() { return pure_path(resolve_codex_home() + "/hooks.json"); }

// The result becomes part of a trust key, so skipped entries must still advance the index: in [5,
// {entry running the command}] the answer is 1.
std::optional<std::size_t> entry_index(const Json& entries, std::string_view command) {
    if (!entries.is_array()) return std::nullopt;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].is_object()) continue;
        for (const auto& item : nested_commands_of(entries[i])) {
            if (item && *item == command) return i;
        }
    }
    return std::nullopt;
}

// Both commands are checked before the file is read, and the shape before event_list adds members,
// since emplace throws on a value that is neither an object nor null. A second run finds both
// commands and returns without writing.
std::vector<std::string> install_hooks() {
    assert_path_independent_command(HANDOFF_HOOK_COMMAND);
    assert_path_independent_command(GUARD_HOOK_COMMAND);
    const std::string path = hooks_path();
    Json doc = read_json_document(path, INSTALL_PURPOSE, HOOKS_RETRY_HINT);
    check_hooks_shape(path, doc, PROGRAM, true, INSTALL_PURPOSE);
    event_list(doc, "Stop");
    event_list(doc, "PreToolUse");
    bool added = false;
    for (const auto& [event, command] : {std::pair{"Stop", HANDOFF_HOOK_COMMAND}, std::pair{"PreToolUse", GUARD_HOOK_COMMAND}}) {
        // Looked up again for each event instead of keeping the earlier references, which adding a
        // member could have left dangling.
        Json& entries = event_list(doc, event);
        if (entry_installed(entries, command, nested_commands_of)) continue;
        entries.push_back(command_entry(command));
        added = true;
    }
    if (!added) return {};
    write_json_document(path, doc, HOOKS_BACKUP_SUFFIX);
    return {path};
}

std::vector<std::string> uninstall_hooks() {
    return uninstall_hook_file(hooks_path(), PROGRAM, true,
                               {{"Stop", HANDOFF_HOOK_COMMAND}, {"PreToolUse", GUARD_HOOK_COMMAND}}, nested_commands_of,
                               [](const Json& doc) { return doc.empty(); });
}

bool hooks_trusted() {
    const std::string home = resolve_codex_home();
    const std::string path = pure_path(home + "/hooks.json");
    try {
        const std::optional<std::string> text = files::read_text(path);
        // The depth is tested on the raw text, before the parser builds a document from it. The
        // parse below is told not to throw, so bad syntax shows up as a discarded value.
        if (!text || !pyfmt::valid_utf8(*text) || json_in::nests_deeper_than(*text)) return false;
        const Json doc = Json::parse(*text, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return false;
        const auto hooks = doc.find("hooks");
        if (hooks == doc.end() || !hooks->is_object()) return false;
        // A missing event yields null, which entry_index answers with no position, so it ends in
        // false like a list without the command.
        const auto member = [&](const char* event) { return hooks->contains(event) ? hooks->at(event) : Json(); };
        const std::optional<std::size_t> stop = entry_index(member("Stop"), HANDOFF_HOOK_COMMAND);
        const std::optional<std::size_t> guard = entry_index(member("PreToolUse"), GUARD_HOOK_COMMAND);
        if (!stop || !guard) return false;

        const std::optional<std::string> config = files::read_text(paths::join(home, "config.toml"));
        if (!config || !pyfmt::valid_utf8(*config)) return false;
        const Json settings = toml_doc::parse(*config);
        const auto table = settings.find("hooks");
        if (table == settings.end() || !table->is_object()) return false;
        const auto state = table->find("state");
        if (state == table->end() || !state->is_object()) return false;
        // The keys spell the events "stop" and "pre_tool_use", unlike the hook file. With the
        // guard as second entry of "PreToolUse" in "/h/hooks.json", the key is
        // "/h/hooks.json:pre_tool_use:1:0"; moving an entry therefore changes the key that is
        // looked for.
        return state->contains(pyfmt::format("%s:stop:%d:0", {path, *stop})) &&
               state->contains(pyfmt::format("%s:pre_tool_use:%d:0", {path, *guard}));
    } catch (const std::exception&) {
        // An unreadable or malformed file means Codex has recorded no trust we can rely on.
        return false;
    }
}

}  // namespace zembrel::agents::codex_hooks
