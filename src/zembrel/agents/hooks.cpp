/*
 * Reads, checks, edits and writes the JSON hook documents for the agents' adapters. A document
 * passes through read_json_document, then check_hooks_shape, then the edit, and last
 * write_json_document; a fault found on the way throws before anything is written. The adapters
 * differ in how an entry names its commands, so the editing functions take a CommandsOf callback
 * for that. uninstall_hook_file runs the whole sequence, while the adapters' install functions
 * call the steps themselves.
 */
#include "zembrel/agents/hooks.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <ostream>

#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_in.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::agents {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.agents.hooks");
    return instance;
}

std::string advice(std::string_view purpose, std::string_view retry_hint) {
    return pyfmt::format("zembrel needs to %s. Fix or move that file, then re-run '%s'.", {purpose, retry_hint});
}

// The parser's account of a fault: what it expected or found, then where, as a person counts
// (line and column from 1, character offset from 0).
std::string describe_fault(const nlohmann::json::parse_error& error, std::string_view text) {
    std::string what = error.what();
    // nlohmann's text reads "[json.exception.parse_error.N] parse error at line L, column C: <detail>".
    const auto detail = what.find(": ");
    if (detail != std::string::npos) what.erase(0, detail + 2);
    // The parser counts bytes from 1, with 0 for an unknown place, and may point past the end,
    // hence the subtraction and the clamp. The loop below then steps back over UTF-8 continuation
    // bytes to the start of a character, so that the counts do not split one.
    std::size_t byte = error.byte > 0 ? std::min<std::size_t>(error.byte - 1, text.size()) : 0;
    while (byte > 0 && byte < text.size() && (static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80) --byte;
    const std::string_view before = text.substr(0, byte);
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    const std::size_t column = pyfmt::length(before.substr(line_start)) + 1;
    return pyfmt::format("%s: line %d column %d (char %d)", {what, line, column, pyfmt::length(before)});
}

// The library's own text of an error without its "[json.exception.<kind>.<id>] " tag.
std::string library_detail(const nlohmann::json::exception& error) {
    // "[json.exception.out_of_range.406] number overflow" becomes "number overflow"; text without
    // a leading "[" is returned whole.
    const std::string what = error.what();
    const std::size_t tag_end = what.starts_with('[') ? what.find("] ") : std::string::npos;
    return tag_end == std::string::npos ? what : what.substr(tag_end + 2);
}

// all_of is true for an empty list, so without the first test an entry that names no commands
// would count as the tool's and be removed. A hook without a text command also makes the answer
// false, which keeps entries the user has extended.
bool runs_only(const std::vector<std::optional<std::string>>& commands, std::string_view command) {
    return !commands.empty() &&
           std::all_of(commands.begin(), commands.end(), [&](const auto& item) { return item && *item == command; });
}

}  // namespace

// A file that is not there reads as an empty object, so installing can start from nothing. Every
// other fault throws, and no partly read document is returned.
Json read_json_document(const std::string& path, std::string_view purpose, std::string_view retry_hint) {
    const std::optional<std::string> text = files::read_text(path);
    if (!text) return Json::object();
    if (!pyfmt::valid_utf8(*text)) throw InvalidValue(path + " is not UTF-8 text");
    // Refused before it is read: walking a document nested that deep would overflow the stack.
    if (json_in::nests_deeper_than(*text)) {
        throw Error(pyfmt::format("%s holds JSON zembrel cannot read (nested more than %d levels deep). %s",
                                  {path, json_in::MAX_NESTING_DEPTH, advice(purpose, retry_hint)}));
    }
    Json doc;
    // parse_error derives from the library's general exception, so its handler has to come first;
    // the other way round, syntax faults would lose their line and column.
    try {
        doc = Json::parse(*text);
    } catch (const nlohmann::json::parse_error& error) {
        throw Error(path + " is not valid JSON (" + describe_fault(error, *text) + "). " + advice(purpose, retry_hint));
    } catch (const nlohmann::json::exception& error) {
        // Well-formed, but not a document this program can hold (a number such as 1e400 beyond
        // every double).
        throw Error(path + " holds JSON zembrel cannot read (" + library_detail(error) + "). " +
                    advice(purpose, retry_hint));
    }
    // Valid JSON such as [] or 3 is refused too, because the callers look up and add members.
    if (!doc.is_object()) throw Error(path + " does not hold a JSON object. " + advice(purpose, retry_hint));
    return doc;
}

std::string json_document_text(const Json& doc) { return json_out::dump(doc, json_out::Style::indent2) + "\n"; }

// The comparison is with the exact text to be written, so a file with equal content but other
// spacing is still backed up and rewritten. A missing file compares unequal and is created.
void write_json_document(const std::string& path, const Json& doc, std::string_view backup_suffix) {
    const std::string text = json_document_text(doc);
    // Refused before it is read (a fifo would never answer) and before the backup, which would
    // otherwise be left beside a write that cannot happen.
    files::check_replaceable(path, /*follow_symlink=*/true);
    // A file that already says this is left alone: no write, and no backup of an unchanged file.
    if (files::read_text(path) == text) return;
    // For "hooks.json" and a suffix "bak" the backup's name starts with "hooks.json.bak-".
    const std::string prefix = paths::basename(path) + "." + std::string(backup_suffix) + "-";
    if (const auto backup = files::backup_file(path, clock::real().wall(), {.name_prefix = prefix})) {
        logger().info(pyfmt::format("Backed up %s to %s", {path, *backup}));
    }
    // Follows links just as the check above did, so the file that was checked is the one replaced,
    // and the link itself stays.
    files::atomic_write(path, text, {.keep_mode = true, .follow_symlink = true, .make_parents = true});
}

// Walks every event, including those the tool does not use. A missing "hooks", or a nested entry
// without an inner list, is accepted.
void check_hooks_shape(const std::string& path, const Json& doc, std::string_view program, bool nested_hooks,
                       std::string_view purpose) {
    // Throws every time, so the code after each call can rely on the shape just tested.
    const auto refuse = [&](const std::string& what) {
        throw Error(pyfmt::format("%s does not hold hooks in the form %s uses (%s). %s",
                                  {path, program, what, advice(purpose, HOOKS_RETRY_HINT)}));
    };
    const auto hooks = doc.find("hooks");
    if (hooks == doc.end()) return;
    if (!hooks->is_object()) refuse("\"hooks\" is not a JSON object");
    for (const auto& [event, list] : hooks->items()) {
        // The event name is written as JSON, so quotes and control characters in it arrive escaped
        // in the message.
        const std::string where = "\"hooks\" -> " + json_out::dump(Json(event), json_out::Style::compact);
        if (!list.is_array()) refuse(where + " is not a JSON list");
        for (const Json& entry : list) {
            if (!entry.is_object()) refuse(where + " holds an entry that is not a JSON object");
            if (!nested_hooks) continue;
            const auto inner = entry.find("hooks");
            if (inner == entry.end()) continue;
            if (!inner->is_array()) refuse(where + " holds an entry whose \"hooks\" is not a JSON list");
            for (const Json& hook : *inner) {
                if (!hook.is_object()) refuse(where + " holds a hook that is not a JSON object");
            }
        }
    }
}

// One match anywhere is enough, even in an entry that runs other commands as well. This is looser
// than runs_only, which decides on removal: a shared entry stops a second install but is not
// deleted.
bool entry_installed(const Json& entries, std::string_view command, const CommandsOf& commands_of) {
    for (const Json& entry : entries) {
        for (const auto& item : commands_of(entry)) {
            if (item && *item == command) return true;
        }
    }
    return false;
}

// The remaining entries are collected in their old order, and the list is replaced only when
// something was dropped.
bool remove_command_entries(Json& entries, std::string_view command, const CommandsOf& commands_of) {
    Json kept = Json::array();
    bool removed = false;
    for (const Json& entry : entries) {
        if (runs_only(commands_of(entry), command)) {
            removed = true;
        } else {
            kept.push_back(entry);
        }
    }
    if (removed) entries = std::move(kept);
    return removed;
}

// Works from the deepest key upwards, so a parent emptied by the step before goes as well. With
// keys "hooks", "Stop", the document {"hooks":{"Stop":[]}} first becomes {"hooks":{}} and then {};
// another event under "hooks" would stop it there.
void prune_empty(Json& container, const std::vector<std::string>& keys) {
    for (std::size_t depth = keys.size(); depth > 0; --depth) {
        Json* node = &container;
        for (std::size_t i = 0; i + 1 < depth; ++i) {
            if (!node->is_object() || !node->contains(keys[i])) return;
            node = &(*node)[keys[i]];
        }
        if (!node->is_object()) continue;
        const auto member = node->find(keys[depth - 1]);
        if (member != node->end() && json_values::is_empty(*member)) node->erase(member);
    }
}

void assert_path_independent_command(std::string_view command) {
    // A slash anywhere counts, also in an argument: "tool" and "/bin/tool a/b" pass, "bin/tool"
    // and "tool a/b" throw. front() is reached only once a slash was found, so the command is not
    // empty there.
    if (command.find('/') == std::string_view::npos || command.front() == '/') return;
    throw Error(pyfmt::format(
        "Hook command '%s' is neither a bare command name nor an absolute path. A relative path would resolve "
        "against the hook file's own directory, not the project - use a bare PATH name or an absolute path instead.",
        {command}));
}

// The refusal is in the JSON answer, not in the status, which is why this returns 0.
int emit_pretooluse_denial(std::string_view reason, std::ostream& out) {
    Json answer = Json::object();
    answer["hookEventName"] = "PreToolUse";
    answer["permissionDecision"] = "deny";
    answer["permissionDecisionReason"] = reason;
    out << json_out::dump(Json{{"hookSpecificOutput", std::move(answer)}}, json_out::Style::spaced) << '\n';
    out.flush();
    return 0;
}

// Hooks without a text command still take a place in the result, as empty optionals; leaving them
// out would make a mixed entry look as if it ran the tool's command alone.
std::vector<std::optional<std::string>> nested_commands_of(const Json& entry) {
    std::vector<std::optional<std::string>> commands;
    const auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array()) return commands;
    for (const Json& hook : *hooks) {
        const auto command = hook.is_object() ? hook.find("command") : hook.end();
        if (hook.is_object() && command != hook.end() && command->is_string()) {
            commands.emplace_back(command->get<std::string>());
        } else {
            commands.emplace_back(std::nullopt);
        }
    }
    return commands;
}

bool remove_event_commands(Json& doc, std::initializer_list<EventCommand> commands, const CommandsOf& commands_of) {
    const auto hooks = doc.find("hooks");
    if (hooks == doc.end() || !hooks->is_object()) return false;
    bool removed = false;
    for (const EventCommand& each : commands) {
        const auto entries = hooks->find(std::string(each.event));
        // The removal stands left of `||` so that it runs for each event; the other way round, a
        // hit on the first would skip the second.
        if (entries != hooks->end()) removed = remove_command_entries(*entries, each.command, commands_of) || removed;
    }
    if (!removed) return false;
    // Reached only after a removal, so lists that were empty beforehand do not cause a change by
    // themselves. Pruning may erase "hooks" itself, so the iterator found above must not be used
    // from here on.
    for (const EventCommand& each : commands) prune_empty(doc, {"hooks", std::string(each.event)});
    return true;
}

std::vector<std::string> uninstall_hook_file(const std::string& path, std::string_view program, bool nested_hooks,
                                             std::initializer_list<EventCommand> commands,
                                             const CommandsOf& commands_of,
                                             const std::function<bool(const Json&)>& nothing_left) {
    static constexpr std::string_view purpose = "remove its handoff and guard hooks there";
    if (!files::exists(path)) return {};
    Json doc = read_json_document(path, purpose, HOOKS_RETRY_HINT);
    const auto hooks = doc.find("hooks");
    // With no object under "hooks" there is no entry to remove, so this returns quietly where the
    // shape check would throw for a "hooks" of another type.
    if (hooks == doc.end() || !hooks->is_object()) return {};
    check_hooks_shape(path, doc, program, nested_hooks, purpose);
    // Leaving here keeps a file without the tool's entries byte for byte as it was, not
    // reformatted.
    if (!remove_event_commands(doc, commands, commands_of)) return {};
    // A link (into a dotfiles folder, say) stays and the file it points to is edited, as every
    // other write of these documents does: deleting the link would leave the tool's hooks in that
    // file, and in the user's setup wherever the folder is linked again.
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and never report one. If lstat fails,
    // the path counts as no link.
    const bool is_link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    // `nothing_left` sees the document after pruning. Behind a link, even an emptied document is
    // written back instead of deleted.
    if (nothing_left(doc) && !is_link) {
        files::remove_if_exists(path);
    } else {
        write_json_document(path, doc, HOOKS_BACKUP_SUFFIX);
    }
    return {path};
}

}  // namespace zembrel::agents
