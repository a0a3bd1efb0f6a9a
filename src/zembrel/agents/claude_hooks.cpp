/*
 * Adds the hand-off, guard and observation hooks to Claude Code's settings files and takes them
 * out again. Changes go through `edit`, which reads and checks a file into Settings, runs small
 * steps on the document in memory and writes it back only if a step reports a change. The steps
 * recognise their entries by command text, so running an install twice adds nothing the second
 * time. Files are handled one after another: when one is refused, the error ends the run, and
 * files before it keep their changes.
 */
#include "zembrel/agents/claude_hooks.hpp"

#include <nlohmann/json.hpp>

#include "zembrel/agents/claude_config.hpp"
#include "zembrel/agents/hooks.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::agents::claude_hooks {

namespace {

// Both texts are worded to follow "zembrel needs to" in the message that `refuse` builds.
constexpr std::string_view HANDOFF_PURPOSE = "add its handoff Stop hook there";
constexpr std::string_view OBSERVE_PURPOSE = "add its observation hooks there";

// One settings file read for one step: the document and what to say if it cannot be used.
struct Settings {
    std::string path;
    // A view, not a copy: the text must outlive this object, as the constants above do.
    std::string_view purpose;
    Json doc;

    // Reads the file and checks every part any step touches, so that no step writes a file a
    // later step would refuse.
    static Settings read(const std::string& path, std::string_view purpose) {
        Settings settings{path, purpose, read_json_document(path, purpose, HOOKS_RETRY_HINT)};
        settings.check_shape();
        return settings;
    }

    // Json is an ordered_json, so members the steps leave alone keep their order in the document
    // that is written back.
    void write() const { write_json_document(path, doc, HOOKS_BACKUP_SUFFIX); }

    // The entry list of `event` under "hooks"; added (with "hooks") when missing and `create`,
    // else none when missing.
    Json* event_list(std::string_view event, bool create) {
        const std::string key(event);
        auto hooks = doc.find("hooks");
        if (hooks == doc.end()) {
            if (!create) return nullptr;
            hooks = doc.emplace("hooks", Json::object()).first;
        }
        // check_shape has already made sure that "hooks", when present, is an object, so looking
        // up and adding members here cannot meet another type.
        auto list = hooks->find(key);
        if (list == hooks->end()) {
            if (!create) return nullptr;
            list = hooks->emplace(key, Json::array()).first;
        }
        // The pointer leads into an ordered_json, which keeps an object's members in a vector.
        // Creating the list of another event can move this one, so finish with the pointer before
        // the next call that may create.
        return &*list;
    }

private:
    [[noreturn]] void refuse(const std::string& what) const {
        throw Error(pyfmt::format(
            "%s does not hold hook settings in the form Claude Code uses (%s). zembrel needs to %s. Fix or move that "
            "file, then re-run '%s'.",
            {path, what, purpose, HOOKS_RETRY_HINT}));
    }

    void check_shape() const {
        const auto hooks = doc.find("hooks");
        if (hooks == doc.end()) return;
        if (!hooks->is_object()) refuse("\"hooks\" is not a JSON object");
        // These are the events the steps work on. A list of another shape under any other event
        // passes, since no step reads it; a step for a new event needs that event added here.
        std::vector<std::string_view> events{"Stop", "PreToolUse"};
        events.insert(events.end(), OBSERVE_EVENTS.begin(), OBSERVE_EVENTS.end());
        for (std::string_view event : events) {
            const auto list = hooks->find(std::string(event));
            if (list != hooks->end()) check_entries(event, *list);
        }
    }

    void check_entries(std::string_view event, const Json& list) const {
        const std::string where = "\"hooks\" -> \"" + std::string(event) + "\"";
        if (!list.is_array()) refuse(where + " is not a JSON list");
        for (const Json& entry : list) {
            if (!entry.is_object()) refuse(where + " holds an entry that is not a JSON object");
            const auto inner = entry.find("hooks");
            // A missing "hooks" member is accepted, while one of the wrong type is refused.
            if (inner == entry.end()) continue;
            if (!inner->is_array()) refuse(where + " holds an entry whose \"hooks\" is not a JSON list");
            for (const Json& hook : *inner) {
                if (!hook.is_object()) refuse(where + " holds a hook that is not a JSON object");
            }
        }
    }
};

Json command_hook(std::string_view command) { return {{"type", "command"}, {"command", command}}; }

// Json::array is spelled out because braces around a single Json may be taken as that value
// itself, and "hooks" has to be a list: {"hooks": [{"type": "command", "command": "..."}]}.
Json plain_entry(std::string_view command) { return {{"hooks", Json::array({command_hook(command)})}}; }

// Removes the entries that run only `commands` (one pass per command) from `event`'s list and
// prunes what that emptied. False, and nothing touched, when the list is missing or empty or
// nothing was removed.
bool remove_from(Settings& settings, std::string_view event, std::initializer_list<std::string_view> commands) {
    Json* list = settings.event_list(event, false);
    if (!list || list->empty()) return false;
    bool removed = false;
    // The call stands to the left of ||, so a removal by one command does not skip the pass for
    // the next.
    for (std::string_view command : commands) removed = remove_command_entries(*list, command, commands_of) || removed;
    if (removed) prune_empty(settings.doc, {"hooks", std::string(event)});
    return removed;
}

}  // namespace

// Handed to remove_command_entries and entry_installed as their way to read an entry, since Claude
// Code nests the commands in a "hooks" list inside each entry.
std::vector<std::optional<std::string>> commands_of(const Json& entry) { return nested_commands_of(entry); }

namespace {

// The steps on a document in memory; each says whether it changed it.

bool add_handoff(Settings& settings) {
    // With `create` set event_list does not return null, so the result can be dereferenced
    // directly, here and in the other add steps.
    Json& stop = *settings.event_list("Stop", true);
    // The old command goes first, so that it does not run beside the new one when a turn ends. A
    // list with both an old and a current entry reports true although nothing is added, because
    // the removal still has to be written; a list with just the current one reports false.
    const bool legacy_removed = remove_command_entries(stop, LEGACY_HANDOFF_HOOK_COMMAND, commands_of);
    if (entry_installed(stop, HANDOFF_HOOK_COMMAND, commands_of)) return legacy_removed;
    stop.push_back(plain_entry(HANDOFF_HOOK_COMMAND));
    return true;
}

bool add_guard(Settings& settings, std::string_view matcher) {
    Json& entries = *settings.event_list("PreToolUse", true);
    if (!entry_installed(entries, GUARD_HOOK_COMMAND, commands_of)) {
        entries.push_back({{"matcher", matcher}, {"hooks", Json::array({command_hook(GUARD_HOOK_COMMAND)})}});
        return true;
    }
    // The guard is already there, so only its matcher is brought up to date. Entries that already
    // hold the wanted matcher do not count as a change, which keeps a repeated install from
    // writing the file.
    bool changed = false;
    for (Json& entry : entries) {
        // entry_installed takes a list, so the entry is tested as a copy in a list of its own. The
        // assignment below goes to the entry in the document.
        if (!entry_installed(Json::array({entry}), GUARD_HOOK_COMMAND, commands_of)) continue;
        const auto current = entry.find("matcher");
        if (current != entry.end() && *current == matcher) continue;
        entry["matcher"] = matcher;
        changed = true;
    }
    return changed;
}

bool add_observe(Settings& settings) {
    bool added = false;
    for (std::string_view event : OBSERVE_EVENTS) {
        Json& entries = *settings.event_list(event, true);
        // Each event is tested by itself, so a file that has the hook for some events gets it just
        // for those that lack it.
        if (entry_installed(entries, OBSERVE_HOOK_COMMAND, commands_of)) continue;
        entries.push_back(plain_entry(OBSERVE_HOOK_COMMAND));
        added = true;
    }
    return added;
}

bool drop_handoff(Settings& settings) {
    // Both commands are named so that files from an install with the old command are cleared as
    // well.
    return remove_from(settings, "Stop", {HANDOFF_HOOK_COMMAND, LEGACY_HANDOFF_HOOK_COMMAND});
}

bool drop_guard(Settings& settings) { return remove_from(settings, "PreToolUse", {GUARD_HOOK_COMMAND}); }

bool drop_observe(Settings& settings) {
    bool changed = false;
    for (std::string_view event : OBSERVE_EVENTS) changed = remove_from(settings, event, {OBSERVE_HOOK_COMMAND}) || changed;
    return changed;
}

// One read, the steps, and at most one write (so at most one backup) of the file.
template <typename... Steps>
bool edit(const std::string& settings_path, std::string_view purpose, Steps&&... steps) {
    Settings settings = Settings::read(settings_path, purpose);
    // The fold below runs the steps from left to right, with each call before the ||, so an
    // earlier change does not skip a later step. If a step throws, the file stays as it was.
    bool changed = false;
    ((changed = steps(settings) || changed), ...);
    // An unchanged document is not written, so the file keeps its own formatting and no backup is
    // made.
    if (changed) settings.write();
    return changed;
}

}  // namespace

bool install_handoff_hook(const std::string& settings_path) { return edit(settings_path, HANDOFF_PURPOSE, add_handoff); }

bool install_guard_hook(const std::string& settings_path, std::string_view matcher) {
    return edit(settings_path, HANDOFF_PURPOSE, [&](Settings& settings) { return add_guard(settings, matcher); });
}

bool install_observe_hooks(const std::string& settings_path) { return edit(settings_path, OBSERVE_PURPOSE, add_observe); }

bool remove_handoff_hook(const std::string& settings_path) {
    // The && keeps `edit` from running on a missing file, which has nothing to remove; the answer
    // is then false. The other removals do the same.
    return files::exists(settings_path) && edit(settings_path, HANDOFF_PURPOSE, drop_handoff);
}

bool remove_guard_hook(const std::string& settings_path) {
    return files::exists(settings_path) && edit(settings_path, HANDOFF_PURPOSE, drop_guard);
}

bool remove_observe_hooks(const std::string& settings_path) {
    return files::exists(settings_path) && edit(settings_path, OBSERVE_PURPOSE, drop_observe);
}

std::vector<std::string> install_hooks(std::string_view guard_matcher) {
    // All commands are tested before the first file is read, so a command that fails the test
    // stops the install with the settings files untouched.
    for (std::string_view command : {HANDOFF_HOOK_COMMAND, GUARD_HOOK_COMMAND, OBSERVE_HOOK_COMMAND}) {
        assert_path_independent_command(command);
    }
    const auto guard = [&](Settings& settings) { return add_guard(settings, guard_matcher); };
    std::vector<std::string> written;
    for (const std::string& dir : claude_config_dirs()) {
        const std::string path = paths::join(dir, "settings.json");
        // The three steps share one `edit`, so a first install writes each file once instead of
        // three times. A file that already holds everything is left out of the result.
        if (edit(path, HANDOFF_PURPOSE, add_handoff, guard, add_observe)) written.push_back(path);
    }
    return written;
}

std::vector<std::string> settings_files() {
    std::vector<std::string> found;
    for (const std::string& dir : claude_config_dirs()) found.push_back(paths::join(dir, "settings.json"));
    return found;
}

std::vector<std::string> uninstall_hooks() {
    std::vector<std::string> written;
    for (const std::string& path : settings_files()) {
        // A path is reported only when something was removed from it, so a second uninstall
        // returns an empty list.
        if (files::exists(path) && edit(path, HANDOFF_PURPOSE, drop_handoff, drop_guard, drop_observe)) {
            written.push_back(path);
        }
    }
    return written;
}

}  // namespace zembrel::agents::claude_hooks
