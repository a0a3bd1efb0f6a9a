#include "zembrel/backends/tmux/cli.hpp"

#include <algorithm>
#include <limits>
#include <filesystem>

#include "zembrel/backends/tmux/data_home.hpp"
#include "zembrel/backends/tmux/options.hpp"
#include "zembrel/backends/tmux/text.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/terminal_text.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::backends::tmux::cli {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.backends.tmux_cli");
    return instance;
}

// Runs a command whose tmux refusal is harmless; true when tmux exited 0.
bool succeeds(const std::vector<std::string>& words) {
    try {
        run(words);
        return true;
    } catch (const TmuxCommandError&) {
        return false;
    }
}

int read_int(const std::string& text) {
    const std::optional<long long> value = pyfmt::parse_int(text);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
        throw InvalidValue(pyfmt::format("invalid literal for int() with base 10: %r", {text}));
    }
    return static_cast<int>(*value);
}

// Cuts a size answer at its first `separator`: width before it, height (further separators
// included) after it.
Dims read_dims(const std::string& answer, char separator) {
    const std::size_t cut = answer.find(separator);
    const std::string width = cut == std::string::npos ? answer : answer.substr(0, cut);
    const std::string height = cut == std::string::npos ? std::string() : answer.substr(cut + 1);
    return Dims{.width = read_int(width), .height = read_int(height)};
}

std::vector<Row> list_rows(const std::vector<std::string>& words, const std::vector<std::string>& fields) {
    try {
        return tmux::text::parse_pane_rows(run(words), fields);
    } catch (const TmuxCommandError&) {
        return {};
    }
}

// The lock that makes pastes into one pane take turns. None when it was not had within the wait
// (or the lock file could not be made); the paste then goes ahead, as it would without locks.
std::optional<files::FileLock> lock_paste(const std::string& target, const PasteOptions& options) {
    const std::string buffer = paste_buffer_name(target);
    const std::string path = paste_lock_path(target);
    try {
        tmux::persist::make_private_dirs(paths::dirname(path));
        auto lock = files::FileLock::acquire(path, {.timeout = options.lock_wait, .clock = options.clock});
        if (!lock) {
            logger().warning(pyfmt::format(
                "Another paste into buffer %s held its lock for more than %ss - pasting anyway (non-fatal)",
                {buffer, pyfmt::float_repr(options.lock_wait)}));
        }
        return lock;
    } catch (const Error& error) {
        logger().warning(pyfmt::format("Could not lock paste buffer %s: %s - pasting anyway (non-fatal)",
                                       {buffer, error.what()}));
        return std::nullopt;
    }
}

}  // namespace

// ---- runner ---------------------------------------------------------------------------------

std::string run(const std::vector<std::string>& words, double timeout) {
    return run(words, RunOptions{.timeout = timeout});
}

std::string run(const std::vector<std::string>& words, const RunOptions& options) {
    // -u: the listings are split on 0x1F, and a client that finds no UTF-8 locale in its
    // environment (cron, ssh without locale forwarding, a bare container) prints every control
    // and non-ASCII character of its output as "_", which leaves no row readable.
    std::vector<std::string> argv{"tmux", "-L", std::string(SOCKET_NAME), "-u"};
    if (options.load_config) {
        // Tested on every call: the configuration may be written or removed between commands.
        const std::string& conf = tmux::persist::paths().conf_path;
        std::error_code ignored;
        if (std::filesystem::is_regular_file(conf, ignored)) {
            argv.push_back("-f");
            argv.push_back(conf);
        }
    }
    for (const std::string& word : words) argv.push_back(tmux_argument(word));
    const process::RunResult result =
        process::run(argv, {.input = options.input, .env = {.set = options.env}, .timeout = options.timeout});
    if (result.timed_out) throw BackendUnavailableError(timeout_message(words, options.timeout));
    if (result.returncode != 0) {
        throw TmuxCommandError(pyfmt::strip(pyfmt::decode_replace(result.err)), result.returncode);
    }
    return pyfmt::strip(pyfmt::decode_replace(result.out));
}

std::string tmux_argument(const std::string& word) {
    if (word == THEN) return ";";
    // tmux ends a command at any argument ending in ";" and drops that ";"; one escaped with a
    // backslash stays, backslash removed. Left alone, a value ending in ";" would lose it and
    // could make the words after it a command of their own.
    if (!word.ends_with(';')) return word;
    return word.substr(0, word.size() - 1) + "\\;";
}

std::string timeout_message(const std::vector<std::string>& words, double timeout) {
    std::vector<std::string> shown;
    for (const std::string& word : words) shown.push_back(word == THEN ? ";" : word);
    return "tmux command timed out after " + pyfmt::float_repr(timeout) + "s: tmux " + strings::join(shown, " ");
}

std::string version(double timeout) { return run({"-V"}, timeout); }

Version parse_version(std::string_view raw) {
    std::string rest(raw);
    for (std::size_t at; (at = rest.find("tmux ")) != std::string::npos;) rest.erase(at, 5);
    Version version;
    std::size_t start = 0;
    while (version.size() < 2) {
        const std::size_t end = rest.find('.', start);
        const std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        long long number = 0;
        for (char c : part) {
            if (c < '0' || c > '9') continue;
            // A run of digits too long to hold is read as the largest number: still newer than
            // any real version, and never an overflow.
            constexpr long long kMax = std::numeric_limits<long long>::max();
            number = number > (kMax - (c - '0')) / 10 ? kMax : number * 10 + (c - '0');
        }
        version.push_back(number);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return version;
}

bool version_supported(const Version& version) {
    return version >= Version(MIN_TMUX_VERSION.begin(), MIN_TMUX_VERSION.end());
}

bool is_tmux_available() { return process::which("tmux").has_value(); }

// ---- sessions and the server ----------------------------------------------------------------

std::string new_session(const std::string& session, const std::optional<std::string>& cwd,
                        const std::map<std::string, std::string>& server_environment) {
    using tmux::text::escape_format;
    std::vector<std::string> words{"new-session", "-d", "-s", escape_format(session), "-x", "220", "-y", "50", "-P", "-F", "#{pane_id}"};
    if (cwd && !cwd->empty()) {
        words.push_back("-c");
        words.push_back(escape_format(*cwd));
    }
    return run(words, RunOptions{.timeout = NEW_SESSION_TIMEOUT_SECONDS, .env = server_environment});
}

void kill_session(const std::string& session) { succeeds({"kill-session", "-t", session}); }

bool rename_session(const std::string& old_name, const std::string& new_name) {
    if (old_name == new_name) return true;
    return succeeds({"rename-session", "-t", old_name, tmux::text::escape_format(new_name)});
}

bool has_session(const std::string& session) { return succeeds({"has-session", "-t", session}); }

bool server_running() { return succeeds({"list-sessions"}); }

// ---- pane input, options, capture -----------------------------------------------------------

void send_keys_literal(const std::string& target, const std::string& text, const RunOptions& options) {
    // Typed keys are acted on: a Ctrl-U from a folder name would erase the command typed so far
    // and leave the rest of the name to run. Such text is refused, never typed cleaned up, since
    // a changed path or command line would do something else.
    if (terminal_text::has_control(text)) {
        throw InvalidValue(pyfmt::format("Refusing to type control characters into pane %s: %r", {target, text}));
    }
    run({"send-keys", "-t", target, "-l", "--", text}, options);
}

std::string paste_buffer_name(const std::string& target) {
    std::string name = "zb_";
    for (std::size_t pos = 0; pos < target.size();) {
        const std::size_t start = pos;
        const char32_t c = pyfmt::next_code_point(target, pos);
        if (pyfmt::is_alnum(c)) {
            name.append(target, start, pos - start);
        } else {
            name += '_';
        }
    }
    return name;
}

std::string paste_lock_path(const std::string& target) {
    return paths::join(tmux::persist::paths().tmux_data_dir, "paste-locks", paste_buffer_name(target) + ".lock");
}

void send_text_paste(const std::string& target, const std::string& text, const PasteOptions& options) {
    const std::string buffer = paste_buffer_name(target);
    // Agents write what is pasted; a control character in it (ESC ending the bracketed paste
    // early, say) would make the rest keystrokes. Line breaks stay: they are part of a prompt.
    const std::string safe = terminal_text::paste_safe(text);
    if (safe != text) {
        logger().warning(pyfmt::format("Dropped control characters from the text pasted into %s (non-fatal)", {target}));
    }
    // Held across both commands: between them the buffer is shared by every process that pastes
    // into this pane, and another's set-buffer would swap or lose a prompt.
    const std::optional<files::FileLock> lock = lock_paste(target, options);
    // Through standard input: a long prompt as one argument would pass the system's argument
    // limit, and tmux would never see it. One client runs both commands (the paste waits for the
    // whole load, and does not run when the load failed): a tmux start less before the Enter.
    run({"load-buffer", "-b", buffer, "-", THEN, "paste-buffer", "-d", "-p", "-b", buffer, "-t", target},
        RunOptions{.input = safe});
}

void send_enter(const std::string& target, const RunOptions& options) {
    run({"send-keys", "-t", target, "Enter"}, options);
}

void send_key(const std::string& target, const std::string& key) {
    run({"send-keys", "-t", target, pyfmt::title(key)});
}

namespace {

// One field per unit separator (the pane's terminal last), which no stored option value holds (their control characters are
// dropped when set) and no program name does.
const std::string& pane_process_format() {
    static const std::string format = tmux::text::field_format(
        {"pane_pid", std::string(OPT_ROLE), std::string(OPT_INSTANCE), std::string(OPT_WORKSPACE), "pane_current_command",
         "pane_tty"});
    return format;
}

std::optional<PaneProcess> parse_pane_process(const std::string& answer) {
    const std::vector<std::string_view> fields = tmux::text::split(answer, tmux::text::FIELD_SEPARATOR);
    const std::optional<long long> pid = pyfmt::parse_int(std::string(fields.front()));
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<int>::max()) return std::nullopt;
    const auto field = [&fields](std::size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };
    return PaneProcess{.pid = static_cast<int>(*pid),
                       .current_command = field(4),
                       .role = field(1),
                       .instance = field(2),
                       .workspace = field(3),
                       .tty = field(5)};
}

}  // namespace

std::optional<PaneProcess> pane_process(const std::string& target) {
    try {
        return parse_pane_process(run({"display-message", "-p", "-t", target, pane_process_format()}));
    } catch (const TmuxCommandError&) {
        return std::nullopt;
    }
}

std::optional<PaneView> pane_view(const std::string& target) {
    std::string answer;
    try {
        // The screen first: its lines end before the process line, which is the answer's last.
        answer = run({"capture-pane", "-p", "-J", "-t", target, THEN, "display-message", "-p", "-t", target,
                      pane_process_format()});
    } catch (const TmuxCommandError&) {
        return std::nullopt;
    }
    const std::size_t last = answer.rfind('\n');
    if (last == std::string::npos) return PaneView{.process = parse_pane_process(answer), .screen = {}};
    return PaneView{.process = parse_pane_process(answer.substr(last + 1)),
                    .screen = pyfmt::strip(std::string_view(answer).substr(0, last))};
}

std::string capture_pane(const std::string& target) { return try_capture_pane(target).value_or(""); }

std::optional<std::string> try_capture_pane(const std::string& target) {
    try {
        return run({"capture-pane", "-p", "-J", "-t", target});
    } catch (const TmuxCommandError&) {
        return std::nullopt;
    }
}

std::optional<std::string> capture_above_cursor(const std::string& target) {
    std::optional<long long> row;
    try {
        row = pyfmt::parse_int(run({"display-message", "-p", "-t", target, "#{cursor_y}"}));
    } catch (const TmuxCommandError&) {
        return std::nullopt;
    }
    if (!row) return std::nullopt;
    if (*row <= 0) return std::string();
    try {
        return run({"capture-pane", "-p", "-J", "-t", target, "-S", "0", "-E", std::to_string(*row - 1)});
    } catch (const TmuxCommandError&) {
        return std::nullopt;
    }
}

std::optional<std::string> pane_session(const std::string& target) {
    std::string name;
    try {
        name = run({"display-message", "-p", "-t", target, "#{session_name}"});
    } catch (const TmuxCommandError&) {
        return std::nullopt;
    }
    // tmux answers a pane that is gone with an empty line, and no session has an empty name.
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> pane_current_command(const std::string& target) {
    try {
        return run({"display-message", "-p", "-t", target, "#{pane_current_command}"});
    } catch (const TmuxCommandError&) {
        return std::nullopt;
    }
}

void set_pane_option(const std::string& target, const std::string& key, const std::string& value) {
    std::string stored = value;
    if (key.rfind(OPT_PREFIX, 0) == 0) {
        stored = tmux::text::strip_control_chars(value);
        if (stored != value) {
            logger().warning(pyfmt::format("Dropped control characters from the value of %s on %s: %r",
                                           {key, target, value}));
        }
    }
    run({"set-option", "-p", "-t", target, key, stored});
}

void set_session_option(const std::string& session, const std::string& key, const std::string& value) {
    succeeds({"set-option", "-t", session, key, value});
}

std::optional<std::string> show_pane_option(const std::string& target, const std::string& key) {
    try {
        std::string value = run({"show-options", "-p", "-v", "-t", target, key});
        if (value.empty()) return std::nullopt;
        return value;
    } catch (const TmuxCommandError&) {
        return std::nullopt;
    }
}

// ---- listings, selection, geometry ----------------------------------------------------------

std::vector<Row> list_panes(const std::string& session, const std::vector<std::string>& fields) {
    return list_rows({"list-panes", "-t", session, "-F", tmux::text::field_format(fields)}, fields);
}

std::vector<Row> list_panes_all(const std::vector<std::string>& fields) {
    return list_rows({"list-panes", "-a", "-F", tmux::text::field_format(fields)}, fields);
}

std::vector<std::string> list_clients(const std::string& session) {
    try {
        const std::string output = run({"list-clients", "-t", session, "-F", "#{client_name}"});
        std::vector<std::string> names;
        for (std::string_view line : tmux::text::split(output, '\n')) {
            if (!line.empty()) names.emplace_back(line);
        }
        return names;
    } catch (const TmuxCommandError&) {
        return {};
    }
}

void select_window(const std::string& target) { run({"select-window", "-t", target}); }

void select_pane(const std::string& target) { run({"select-pane", "-t", target}); }

void pane_border_title(const std::string& target, const std::string& title) {
    succeeds({"select-pane", "-t", target, "-T", tmux::text::escape_format(title)});
}

void select_layout_even(const std::string& target) { run({"select-layout", "-E", "-t", target}); }

void resize_pane(const std::string& target, const Dims& size) {
    run({"resize-pane", "-t", target, "-x", std::to_string(size.width), "-y", std::to_string(size.height)});
}

Dims window_dims(const std::string& target) {
    return read_dims(run({"display-message", "-p", "-t", target, "#{window_width} #{window_height}"}), ' ');
}

Dims pane_dims(const std::string& target) {
    return read_dims(run({"display-message", "-p", "-t", target, "#{pane_width}x#{pane_height}"}), 'x');
}

std::string split_window(const std::string& target, const SplitOptions& options) {
    return run({"split-window", options.vertical ? "-h" : "-v", "-t", target, "-P", "-F", "#{pane_id}"});
}

}  // namespace zembrel::backends::tmux::cli
