// The two persistence hooks that tmux-resurrect runs from inside the dedicated server, and their
// entry. Each runs as a short-lived process of its own.
#include <algorithm>
#include <array>
#include <limits>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/common/presence.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/backends/tmux/options.hpp"
#include "zembrel/backends/tmux/persist.hpp"
#include "zembrel/backends/tmux/runs.hpp"
#include "zembrel/backends/tmux/text.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/process_info.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::tmux::persist {

namespace {

using Json = nlohmann::ordered_json;
using Position = std::tuple<std::string, std::string, std::string>;  // session, window, pane

const log::Logger& logger() {
    static const log::Logger instance("zembrel.backends.tmux_persist");
    return instance;
}

clock::Clock& clock_of(const HookOptions& options) { return options.clock ? *options.clock : clock::real(); }

// One tmux command on the server that runs the plugin; it has loaded its configuration already.
std::string tmux(const std::vector<std::string>& words) {
    return tmux::cli::run(words, {.timeout = HOOK_TMUX_TIMEOUT_SECONDS, .load_config = false});
}

bool is_workspace_key(std::string_view key) {
    for (std::string_view known : ZB_KEYS) {
        if (known == key) return true;
    }
    return false;
}

// The dump listing asks for the pane id first only so that a line forged by a line break inside
// an option value is recognised and dropped; the id itself is not saved.
std::vector<std::string> dump_fields() {
    std::vector<std::string> fields{"pane_id", "session_name", "window_index", "pane_index"};
    for (std::string_view key : ZB_KEYS) fields.emplace_back(key);
    return fields;
}

// Position -> live pane id, from the rehydration listing. A line that is not exactly four values
// means the listing is not what was asked for, and raises.
std::map<Position, std::string> live_panes(const std::string& output) {
    std::map<Position, std::string> live;
    for (std::string_view line : tmux::text::split(output, '\n')) {
        if (line.empty()) continue;
        const std::vector<std::string_view> values = tmux::text::split(line, tmux::text::FIELD_SEPARATOR);
        if (values.size() < 4) {
            throw InvalidValue(pyfmt::format("not enough values to unpack (expected 4, got %d)", {values.size()}));
        }
        if (values.size() > 4) throw InvalidValue("too many values to unpack (expected 4)");
        live[Position(values[0], values[1], values[2])] = std::string(values[3]);
    }
    return live;
}

const Json& member(const Json& object, const char* key) {
    if (!object.contains(key)) throw MissingKey(key);
    return object.at(key);
}

std::optional<Position> saved_position(const Json& entry) {
    if (!entry.is_object()) throw InvalidValue("tag file entry is not an object: " + json_out::dump(entry));
    const Json& session = member(entry, "session_name");
    const Json& window = member(entry, "window_index");
    const Json& pane = member(entry, "pane_index");
    // Only the strings the dump writes can name a live position; a number never matches.
    if (!session.is_string() || !window.is_string() || !pane.is_string()) return std::nullopt;
    return Position(session.get<std::string>(), window.get<std::string>(), pane.get<std::string>());
}

void apply_tags(const Json& tags, const std::string& pane_id) {
    if (!tags.is_object()) throw InvalidValue("tags of a tag file entry are not an object: " + json_out::dump(tags));
    for (const auto& [name, value] : tags.items()) {
        if (!is_workspace_key(name)) {
            logger().warning(pyfmt::format("zembrel-tmux-persist rehydrate: skipping %s on %s - not a workspace option",
                                           {name, pane_id}));
            continue;
        }
        try {
            if (!value.is_string()) throw InvalidValue("expected str, got " + json_out::dump(value));
            const std::string& saved = value.get_ref<const std::string&>();
            const std::string clean = tmux::text::strip_control_chars(saved);
            if (clean != saved) {
                logger().warning(pyfmt::format(
                    "zembrel-tmux-persist rehydrate: dropped control characters from %s on %s", {name, pane_id}));
            }
            tmux({"set-option", "-p", "-t", pane_id, name, clean});
        } catch (const std::exception& error) {
            logger().warning_with_traceback(
                pyfmt::format("zembrel-tmux-persist rehydrate: failed to set %s on %s", {name, pane_id}), error);
        }
    }
}

// A command as tmux names it, without its folder and without the "-" of a login shell.
std::string program_name(std::string_view command) {
    if (const std::size_t slash = command.rfind('/'); slash != std::string_view::npos) command.remove_prefix(slash + 1);
    if (!command.empty() && command.front() == '-') command.remove_prefix(1);
    return std::string(command);
}

// What holds the pane's terminal when that is not the pane's own first process (its shell), else
// none: the shell is at its prompt exactly while its process group is the terminal's foreground
// group, whatever the shell is called. A pane whose shell cannot be looked at counts as busy.
std::optional<std::string> foreground_program(const std::string& pane_id) {
    const std::string answer =
        tmux({"display-message", "-p", "-t", pane_id, "#{pane_pid}" + std::string(1, tmux::text::FIELD_SEPARATOR) + "#{pane_current_command}"});
    const std::vector<std::string_view> fields = tmux::text::split(answer, tmux::text::FIELD_SEPARATOR);
    const std::string current = fields.size() > 1 ? program_name(fields[1]) : std::string();
    const std::optional<long long> pid = pyfmt::parse_int(std::string(fields.front()));
    if (pid && *pid > 0 && *pid <= std::numeric_limits<pid_t>::max()) {
        const std::optional<process::ProcessStatus> shell = process::process_status(static_cast<pid_t>(*pid));
        if (shell && process::holds_terminal(*shell)) return std::nullopt;
    }
    return current.empty() ? std::string("an unknown program") : current;
}

// Starts the role's agent again in a restored pane by sourcing its launch script, as the launch
// did: resurrect would only type the agent's command line, and the pane environment that the
// script exports (ZEMBREL_ROLE, ZEMBREL_INSTANCE, ...) would be lost, leaving hooks that no
// longer know their workspace. Panes whose tags name no role or whose script is gone stay shells.
// Only a pane at its shell prompt gets the line: in a pane whose agent still runs (a server that
// was never down, a second restore) it would be typed into the agent's prompt as a message.
void relaunch_from_script(const Json& tags, const std::string& pane_id) {
    const auto tag = [&](std::string_view key) {
        const Json value = tags.is_object() ? tags.value(std::string(key), Json()) : Json();
        return value.is_string() ? tmux::text::strip_control_chars(value.get<std::string>()) : std::string();
    };
    const std::string root = tag(OPT_WORKSPACE);
    const std::string instance = tag(OPT_INSTANCE);
    const std::string role = tag(OPT_ROLE);
    // The role names the script to source; one that is no plain name could lead out of the
    // session directory.
    if (root.empty() || instance.empty() || !state::is_valid_role_name(role)) return;
    try {
        const std::string script = common::launch_script_path(root, instance, role);
        if (!files::is_file(script)) return;
        if (const std::optional<std::string> running = foreground_program(pane_id)) {
            // The agent runs under the shell that recorded it, so tmux names that shell.
            const std::string what = common::agent_present(root, instance, role) ? "still runs its agent"
                                                                                   : "is running " + *running;
            logger().info(pyfmt::format("zembrel-tmux-persist rehydrate: %s on %s %s - not relaunched",
                                        {role, pane_id, what}));
            return;
        }
        const tmux::cli::RunOptions in_server{.timeout = HOOK_TMUX_TIMEOUT_SECONDS, .load_config = false};
        tmux::cli::send_keys_literal(pane_id, common::source_command(script), in_server);
        tmux::cli::send_enter(pane_id, in_server);
    } catch (const std::exception& error) {
        logger().warning_with_traceback(
            pyfmt::format("zembrel-tmux-persist rehydrate: could not relaunch %s on %s", {role, pane_id}), error);
    }
}

// The look the build gave the pane and its session, which the plugins do not save: the pane's
// title (the run's slug, else the session's short name, and the role) as its border header. A
// pane whose tags name no role keeps the title tmux gave it.
void restore_look(const Json& tags, const std::string& pane_id, std::set<std::string>& sessions_done,
                  const std::string& session) {
    const auto tag = [&](std::string_view key) {
        const Json value = tags.is_object() ? tags.value(std::string(key), Json()) : Json();
        return value.is_string() ? tmux::text::strip_control_chars(value.get<std::string>()) : std::string();
    };
    const std::string role = tag(OPT_ROLE);
    if (tag(OPT_WORKSPACE).empty() || role.empty()) return;
    try {
        if (sessions_done.insert(session).second) {
            for (const auto& [key, value] : WORKSPACE_SESSION_OPTIONS) {
                tmux({"set-option", "-t", pane_id, std::string(key), std::string(value)});
            }
        }
        const std::string doc = tag(OPT_RUN_DOC);
        const std::optional<std::string> label = doc.empty() ? std::nullopt : std::optional(_slugify_run_doc(doc));
        tmux({"select-pane", "-t", pane_id, "-T",
              tmux::text::escape_format(common::display_title(label, tag(OPT_INSTANCE), role))});
    } catch (const std::exception& error) {
        logger().warning_with_traceback(
            pyfmt::format("zembrel-tmux-persist rehydrate: could not restore the title of %s on %s", {role, pane_id}),
            error);
    }
}

void touch_marker(const HookOptions& options) {
    make_private_dirs(paths().tmux_data_dir);
    files::atomic_write(paths().rehydrated_marker, pyfmt::float_repr(clock_of(options).wall()),
                        {.keep_mode = false, .mode = PRIVATE_FILE_MODE});
}

}  // namespace

void dump(const HookOptions& options) {
    const std::vector<std::string> fields = dump_fields();
    std::string output;
    try {
        output = tmux({"list-panes", "-a", "-F", tmux::text::field_format(fields)});
    } catch (const std::exception& error) {
        logger().warning_with_traceback("zembrel-tmux-persist dump: could not list panes", error);
        return;
    }
    Json panes = Json::array();
    for (const tmux::text::Row& row : tmux::text::parse_pane_rows(output, fields)) {
        const auto workspace = row.find(std::string(OPT_WORKSPACE));
        if (workspace == row.end() || workspace->second.empty()) continue;
        Json tags = Json::object();
        for (std::string_view key : ZB_KEYS) {
            const auto value = row.find(std::string(key));
            if (value != row.end() && !value->second.empty()) tags[std::string(key)] = value->second;
        }
        Json pane = Json::object();
        pane["session_name"] = row.at("session_name");
        pane["window_index"] = row.at("window_index");
        pane["pane_index"] = row.at("pane_index");
        pane["tags"] = std::move(tags);
        panes.push_back(std::move(pane));
    }
    Json saved = Json::object();
    saved["saved_at"] = clock_of(options).wall();
    saved["panes"] = std::move(panes);
    // A fresh temporary file per dump, renamed over the tag file: a concurrent rehydration reads
    // the old or the new file whole, and two dumps never write into one temporary file.
    // The tags name every workspace's folder: owner-only, and so is a file an earlier version left.
    make_private_dirs(paths().tags_dir);
    files::atomic_write(paths().last_tags_path, json_out::dump(saved, json_out::Style::indent2),
                        {.keep_mode = false, .mode = PRIVATE_FILE_MODE});
}

void rehydrate(const HookOptions& options) {
    const std::optional<std::string> text = files::read_text(paths().last_tags_path);
    Json saved;
    if (text) saved = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!text || saved.is_discarded()) {
        touch_marker(options);
        return;
    }
    std::string output;
    try {
        output = tmux({"list-panes", "-a", "-F",
                       tmux::text::field_format({"session_name", "window_index", "pane_index", "pane_id"})});
    } catch (const std::exception& error) {
        logger().warning_with_traceback("zembrel-tmux-persist rehydrate: could not list panes", error);
        touch_marker(options);
        return;
    }
    const std::map<Position, std::string> live = live_panes(output);
    if (!saved.is_object()) throw InvalidValue("tag file is not a JSON object: " + paths().last_tags_path);
    const Json entries = saved.value("panes", Json::array());
    if (!entries.is_array()) throw InvalidValue("\"panes\" of the tag file is not a list: " + paths().last_tags_path);
    std::set<std::string> sessions_done;
    for (const Json& entry : entries) {
        const std::optional<Position> position = saved_position(entry);
        if (!position) continue;
        const auto pane = live.find(*position);
        if (pane == live.end()) continue;
        const Json tags = entry.value("tags", Json::object());
        apply_tags(tags, pane->second);
        restore_look(tags, pane->second, sessions_done, std::get<0>(*position));
        relaunch_from_script(tags, pane->second);
    }
    touch_marker(options);
}

int main(const std::vector<std::string>& args) {
    log::configure(log::Format::bare, log::Level::info);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs("usage: zembrel-tmux-persist {dump|rehydrate}\n\n"
                   "The tmux persistence hooks of zembrel's own tmux server: 'dump' records each pane's role beside\n"
                   "a saved layout, 'rehydrate' gives restored panes their role back and starts their agent again.\n"
                   "The generated tmux configuration runs them; they are not meant to be run by hand.\n",
                   stdout);
        return 0;
    }
    if (args.size() != 1 || (args[0] != "dump" && args[0] != "rehydrate")) {
        std::fputs("usage: zembrel-tmux-persist {dump|rehydrate}\n", stderr);
        return 2;
    }
    if (args[0] == "dump") {
        dump();
    } else {
        rehydrate();
    }
    return 0;
}

}  // namespace zembrel::backends::tmux::persist
