// Every tmux command of the tool, on its own dedicated tmux server (`tmux -L zembrel`), under a
// time-out and with typed errors; one thin operation per tmux command the tmux backend needs.
//
// Failures: a command that exits non-zero raises TmuxCommandError; one that does not finish in
// time raises BackendUnavailableError (its child killed and reaped); a tmux that cannot be started
// raises the OsError of the start. Wrappers whose failure is harmless absorb TmuxCommandError into
// a neutral answer (said at each); none absorbs BackendUnavailableError.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/backends/tmux/text.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::backends::tmux::cli {

// Time-out of one tmux command when the caller names none, in seconds.
inline constexpr double TMUX_TIMEOUT_SECONDS = 5.0;
// Time-out of the session-creating command, which may start the server and load its plugins.
inline constexpr double NEW_SESSION_TIMEOUT_SECONDS = 15.0;
// The dedicated server's socket name, given to tmux after -L. The single definition: whatever
// attaches to a workspace session reads it from here.
inline constexpr std::string_view SOCKET_NAME = "zembrel";
// How long a paste waits for another process's paste into the same pane before it goes ahead.
inline constexpr double PASTE_LOCK_WAIT_SECONDS = 10.0;

// A tmux version: (major, minor), or (major) alone. Compared element by element, a proper prefix
// being the smaller: (0) < (2, 9) < (3) < (3, 0) < (3, 4) < (10, 1).
using Version = std::vector<long long>;
inline constexpr std::array<long long, 2> MIN_TMUX_VERSION{3, 0};

// A tmux command ran and exited with a status other than 0. what() is tmux's standard error,
// decoded and trimmed (possibly empty).
class TmuxCommandError : public Error {
public:
    explicit TmuxCommandError(const std::string& message, std::optional<int> returncode = std::nullopt)
        : Error(message), returncode_(returncode) {}
    // The exit status (minus the signal number for a child ended by a signal); always set when
    // the runner raises it.
    std::optional<int> returncode() const { return returncode_; }

private:
    std::optional<int> returncode_;
};

// ---- runner (the one road to tmux) ----------------------------------------------------------

// The word that ends one tmux command and starts the next within one client:
// run({"load-buffer", ..., THEN, "paste-buffer", ...}). No argument can hold its NUL byte, so it
// is never mistaken for a value.
inline const std::string THEN{"\0;", 2};

// Runs `tmux -L zembrel [-f <generated configuration>] <words...>` (the -f pair only while that
// configuration is a regular file) and returns its standard output, decoded as UTF-8 (invalid
// bytes become U+FFFD) and trimmed of white space at both ends, the separators 0x1C-0x1F
// included. No shell: each word is one argument that tmux takes as itself, whatever it holds (a
// trailing ";", which tmux reads as the end of a command, is escaped), THEN aside.
std::string run(const std::vector<std::string>& words, double timeout = TMUX_TIMEOUT_SECONDS);

// The argument tmux takes as `word`: a trailing ";" escaped as "\;"; THEN becomes ";".
std::string tmux_argument(const std::string& word);

struct RunOptions {
    double timeout = TMUX_TIMEOUT_SECONDS;
    // False leaves out the generated configuration: for commands sent from inside the running
    // server (the persistence hooks), which has long loaded it.
    bool load_config = true;
    // Set in the tmux client's environment (over this process's own).
    std::map<std::string, std::string> env{};
    // Fed to the tmux client's standard input (load-buffer -); none: /dev/null.
    std::optional<std::string> input{};
};
std::string run(const std::vector<std::string>& words, const RunOptions& options);

// The error text of a command that outlived its time-out: "tmux command timed out after 5.0s:
// tmux <words joined by blanks>". The seconds are written the shortest way that reads back the
// same, with ".0" on a whole number.
std::string timeout_message(const std::vector<std::string>& words, double timeout);

// tmux's version line ("tmux 3.4"), by `tmux -V` under `timeout` seconds.
std::string version(double timeout = TMUX_TIMEOUT_SECONDS);

// The version in a version line: "tmux " removed wherever it stands, the rest cut at ".", the
// first two parts kept, each read as all of its digits joined (0 when it has none). Never fails.
Version parse_version(std::string_view raw);

// True when `version` is at least MIN_TMUX_VERSION.
bool version_supported(const Version& version);

// True when an executable named tmux is on PATH. Runs nothing.
bool is_tmux_available();

// ---- sessions and the server ----------------------------------------------------------------

// Creates the detached session `session` (220x50; in `cwd` when it is a non-empty text) under
// NEW_SESSION_TIMEOUT_SECONDS, starting the server when none runs, and returns its first pane's
// id. The name and the folder reach tmux as themselves, "#" and all (never as formats).
// TmuxCommandError passes (a name already taken, say). A server started here inherits
// `server_environment` over this process's environment.
std::string new_session(const std::string& session, const std::optional<std::string>& cwd = std::nullopt,
                        const std::map<std::string, std::string>& server_environment = {});

// Kills a session; one that is already gone is no error.
void kill_session(const std::string& session);

// Renames a session, the new name taken as itself (never as a format). True when it succeeded,
// or at once, without any tmux command, when the two names are equal; false when tmux refused
// (name taken, no such session).
bool rename_session(const std::string& old_name, const std::string& new_name);

// True when the session exists; false on any tmux failure.
bool has_session(const std::string& session);

// True when the dedicated server answers `list-sessions`; false on any tmux failure.
bool server_running();

// ---- pane input, options, capture -----------------------------------------------------------

// Types `text` into the pane literally (no key names, a leading "-" is data). No Enter. Every
// keystroke typed into a pane goes through here. A text holding a control character (see
// terminal_text::has_control; a line feed or tab too, which a shell acts on) is refused with
// InvalidValue and nothing is typed.
void send_keys_literal(const std::string& target, const std::string& text, const RunOptions& options = {});

struct PasteOptions {
    double lock_wait = PASTE_LOCK_WAIT_SECONDS;
    clock::Clock* clock = nullptr;  // defaults to clock::real()
};

// Pastes `text` whole into the pane as one bracketed paste (when the program there asked for
// bracketed paste) through the pane's own buffer, which is deleted by the paste. Nothing is
// appended, so the text is not submitted. Every paste into a pane goes through here: control
// characters are dropped first (terminal_text::paste_safe, with a warning), line breaks and tabs
// kept. The text reaches tmux on standard input (load-buffer -), never as an argument, so its
// length is not bounded by the system's argument limit. Processes pasting into the same pane take
// turns on a per-pane lock file, since they share the buffer; after `lock_wait` seconds the paste
// goes ahead with a warning. TmuxCommandError passes; when the buffer cannot be loaded nothing is
// pasted.
void send_text_paste(const std::string& target, const std::string& text, const PasteOptions& options = {});

// The pane's paste buffer: "zb_" then the target with every character that is not a letter or a
// digit replaced by "_" ("%12" -> "zb__12").
std::string paste_buffer_name(const std::string& target);

// The lock file that pastes into the pane take turns on (under the tmux data home).
std::string paste_lock_path(const std::string& target);

// Presses Enter in the pane (a key press, not pasted text).
void send_enter(const std::string& target, const RunOptions& options = {});

// Presses the named key, title-cased first ("escape" -> "Escape").
void send_key(const std::string& target, const std::string& key);

// What runs in a pane: the process tmux started there (its shell), the name tmux gives the
// terminal's foreground program and the pane's terminal ("/dev/pts/3"), with the pane's
// "@zb_role", "@zb_instance" and "@zb_workspace" (each "" when unset), which name the session
// whose agent the pane was given.
struct PaneProcess {
    int pid = 0;
    std::string current_command{};
    std::string role{};
    std::string instance{};
    std::string workspace{};
    std::string tty{};
    bool operator==(const PaneProcess&) const = default;
};
// None when tmux fails (a pane that is gone) or answers something unreadable.
std::optional<PaneProcess> pane_process(const std::string& target);
// The pane's process (none when its answer is unreadable) and its screen, read by one tmux
// client: what the ready wait asks on every poll. None when tmux fails (a pane that is gone).
struct PaneView {
    std::optional<PaneProcess> process;
    std::string screen;
};
std::optional<PaneView> pane_view(const std::string& target);

// The pane's visible screen, wrapped lines joined, without colour codes, trimmed; "" when tmux
// fails (a pane that is gone shows nothing).
std::string capture_pane(const std::string& target);
// The same, but none when tmux fails: for callers to which an unreadable screen must not look
// like an idle or emptied one.
std::optional<std::string> try_capture_pane(const std::string& target);

// The pane's visible lines above its cursor's row, wrapped lines joined, trimmed: once a shell has
// the pane again, what a program left before the shell's prompt. None when tmux fails.
std::optional<std::string> capture_above_cursor(const std::string& target);

// The name of the session that holds the pane now; none when tmux fails.
std::optional<std::string> pane_session(const std::string& target);

// The name of the pane's foreground process (tmux's pane_current_command); none when tmux fails.
std::optional<std::string> pane_current_command(const std::string& target);

// Sets a pane-scoped option. Control characters are stripped from the values of the tool's own
// options ("@zb_...") with a warning. TmuxCommandError passes.
void set_pane_option(const std::string& target, const std::string& key, const std::string& value);

// Sets a session-scoped option; a tmux failure is ignored.
void set_session_option(const std::string& session, const std::string& key, const std::string& value);

// A pane option's value; none when it is unset, set to "", or tmux fails.
std::optional<std::string> show_pane_option(const std::string& target, const std::string& key);

// ---- listings, selection, geometry ----------------------------------------------------------

using tmux::text::Row;

// The panes of the current window of `session` (list_panes) or of every session on the server
// (list_panes_all), one row per pane with `fields` (which must name "pane_id" first), in tmux's
// order; empty when tmux fails (no server, no such session).
std::vector<Row> list_panes(const std::string& session, const std::vector<std::string>& fields);
std::vector<Row> list_panes_all(const std::vector<std::string>& fields);

// The names of the clients attached to `session`; empty when tmux fails.
std::vector<std::string> list_clients(const std::string& session);

void select_window(const std::string& target);
void select_pane(const std::string& target);
// Sets the pane's title (what its border shows), taken as itself and never as a format; a tmux
// failure is ignored.
void pane_border_title(const std::string& target, const std::string& title);
// Spreads the pane and its neighbours out evenly.
void select_layout_even(const std::string& target);

// A size in terminal cells.
struct Dims {
    int width = 0;
    int height = 0;
    bool operator==(const Dims&) const = default;
};

// Sets the pane to an absolute size: resize_pane(pane, {.width = 120, .height = 40}).
void resize_pane(const std::string& target, const Dims& size);

// The size of the window / the pane. An answer that does not read as two integers raises
// InvalidValue.
Dims window_dims(const std::string& target);
Dims pane_dims(const std::string& target);

struct SplitOptions {
    // True: side by side, the new pane to the right; false: stacked, the new pane below.
    bool vertical = false;
};

// Splits the pane and returns the new pane's id.
std::string split_window(const std::string& target, const SplitOptions& options);

}  // namespace zembrel::backends::tmux::cli
