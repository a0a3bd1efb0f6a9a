// Every cmux command of the tool: the one road to the cmux terminal application, through its
// `cmux` command-line program, one child process per command, under a time-out and with typed
// errors; one thin operation per command the cmux backend needs.
//
// Failures: a command that exits non-zero raises CmuxCommandError; one that does not finish in
// time raises BackendUnavailableError (its child killed and reaped); a `cmux` that cannot be
// started raises the OsError of the start; a listing that answers text that is not JSON raises
// InvalidValue. Wrappers whose failure is harmless (titles, focus, selection, notifications,
// capture and the JSON listings) absorb CmuxCommandError into a neutral answer, said at each;
// none absorbs anything else. Nothing here logs, retries or keeps state between calls.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::backends::cmux::cli {

using Json = nlohmann::json;

// Time-out of one cmux command, in seconds, unless the operation names another.
inline constexpr double CMUX_TIMEOUT_SECONDS = 5.0;
// Time-out of the workspace-creating command.
inline constexpr double WORKSPACE_CREATE_TIMEOUT_SECONDS = 15.0;
// A text is typed as successive `send` commands of at most this many characters (code points),
// a pause apart, so cmux's input never takes one long burst.
inline constexpr std::size_t SEND_CHUNK_CHARS = 200;
inline constexpr double SEND_CHUNK_PAUSE_SECONDS = 0.08;
// Screen lines a capture asks for.
inline constexpr int CAPTURE_LINES = 200;

// The resize flag of each border direction; no other direction exists.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> RESIZE_FLAGS{{
    {"left", "-L"},
    {"right", "-R"},
    {"up", "-U"},
    {"down", "-D"},
}};

// A cmux command ran and failed: it exited non-zero (what() is its standard error, else its
// standard output, decoded and trimmed; returncode() its exit status), or its answer lacked the
// "OK <ref>" form (returncode() none).
class CmuxCommandError : public Error {
public:
    explicit CmuxCommandError(const std::string& message, std::optional<int> returncode = std::nullopt)
        : Error(message), returncode_(returncode) {}
    std::optional<int> returncode() const { return returncode_; }

private:
    std::optional<int> returncode_;
};

// One surface (tab) of one workspace: what the text, key and capture commands address.
struct SurfaceTarget {
    std::string workspace_ref;
    std::string surface_ref;
    bool operator==(const SurfaceTarget&) const = default;
};

// ---- runner -----------------------------------------------------------------------------------

// Runs `cmux <args...>` (no shell; each argument one element of the argument vector; standard
// input /dev/null) and returns its standard output, decoded as UTF-8 (invalid bytes become
// U+FFFD) and stripped. Throws as the header says.
std::string run(const std::vector<std::string>& args, double timeout = CMUX_TIMEOUT_SECONDS);

// "cmux command timed out after <timeout>s: cmux <args joined by blanks>", the seconds written
// as a float ("5.0").
std::string timeout_message(const std::vector<std::string>& args, double timeout);

// True when an executable file named cmux is on PATH. Runs nothing.
bool is_cmux_available();

// The reference at position `index` after the leading "OK" of an answer ("OK surface:3 pane:2",
// index 0: "surface:3"). Throws CmuxCommandError "Unexpected cmux response: <answer as a quoted
// literal>" (no returncode) for any other form.
std::string _parse_ok_ref(const std::string& output, std::size_t index = 0);

// ---- queries ----------------------------------------------------------------------------------

// `cmux ping`; the answer, not examined. CmuxCommandError passes.
std::string ping();
// `cmux capabilities` under the default time-out, parsed. CmuxCommandError and an answer that is
// no JSON pass.
Json capabilities();
// `cmux workspace create --cwd <cwd> --focus false` under WORKSPACE_CREATE_TIMEOUT_SECONDS; the
// new workspace's ref. CmuxCommandError passes.
std::string workspace_create(const std::string& cwd);
// `cmux workspace close <ref>`; a refusal is ignored.
void workspace_close(const std::string& workspace_ref);
// `cmux rpc workspace.list`: the answer's "workspaces" (none when it lacks the member, or when
// cmux refused). Members read: "ref", "id", "current_directory", "selected".
std::vector<Json> workspace_list();
// `cmux rpc surface.list {"workspace_id": "<id>"}`: the answer's "surfaces", in cmux's order
// (none when missing or refused). Members read: "ref", "title", "pane_ref".
std::vector<Json> surface_list(const std::string& workspace_id);
// `cmux rpc pane.list {"workspace_id": "<id>"}`: the whole answer (an empty object when refused).
Json pane_list(const std::string& workspace_id);
// The parameter text of the two workspace-scoped listings: {"workspace_id": "<id>"}, ASCII only.
std::string workspace_params(const std::string& workspace_id);
// The window width in cells of a pane.list answer: the container frame's "width" over the first
// pane's "cell_width_points", rounded half to even; none when either is missing, null or zero.
std::optional<int> _window_width_cells(const Json& data);
// _window_width_cells of pane_list(workspace_id); none when the listing was refused.
std::optional<int> window_width_cells(const std::string& workspace_id);

// ---- text input and screen capture ------------------------------------------------------------

// Types `text` into the surface: a trailing two-character escape (backslash and n, r or t) is
// kept with the character before it, the rest is cut every SEND_CHUNK_CHARS code points (one
// empty chunk for an empty text), and each chunk goes out as `cmux send --workspace W --surface
// S -- <chunk>`, SEND_CHUNK_PAUSE_SECONDS apart on `clock`. The chunks joined are the text
// exactly; cmux types a backslash-n as Enter. A refused or timed-out chunk ends it there (the
// earlier chunks stay typed).
void send_text(const SurfaceTarget& target, const std::string& text, clock::Clock& clock = clock::real());
// The chunks send_text sends, in order.
std::vector<std::string> send_chunks(const std::string& text);
// `cmux send-key --workspace W --surface S <key>` ("enter", "escape", ...). CmuxCommandError passes.
void send_key(const SurfaceTarget& target, const std::string& key);
// `cmux capture-pane --workspace W --surface S --lines <lines>`: the screen text, stripped; ""
// when cmux refused.
std::string capture_pane(const SurfaceTarget& target, int lines = CAPTURE_LINES);
// The same capture, none when cmux refused it: for the checks an unreadable screen must not decide.
std::optional<std::string> try_capture_pane(const SurfaceTarget& target, int lines = CAPTURE_LINES);

// ---- pane and workspace commands --------------------------------------------------------------

// `cmux new-split <direction> --workspace W --surface S` ("right" or "down"); the new surface's
// ref. CmuxCommandError passes, also for an answer without "OK <ref>".
std::string new_split(const std::string& direction, const SurfaceTarget& target);
// `cmux resize-pane --pane P <flag> --amount N --workspace W`. A direction outside RESIZE_FLAGS
// throws LookupFailure before anything runs; CmuxCommandError passes.
void resize_pane(const std::string& pane_ref, const std::string& direction, int amount, const std::string& workspace_ref);
// `cmux close-surface --workspace W --surface S`: the tab and what runs in it; a refusal is ignored.
void close_surface(const SurfaceTarget& target);
// `cmux rename-tab --workspace W --surface S -- <title>`; a refusal is ignored.
void rename_tab(const SurfaceTarget& target, const std::string& title);
// `cmux rename-workspace --workspace W -- <title>`; a refusal is ignored.
void rename_workspace(const std::string& workspace_ref, const std::string& title);
// `cmux focus-pane --workspace W --pane P`; a refusal is ignored.
void focus_pane(const std::string& workspace_ref, const std::string& pane_ref);
// `cmux workspace select <ref>`; a refusal is ignored.
void workspace_select(const std::string& workspace_ref);
// `cmux notify --title T [--body B] [--workspace W]`: the body only when not empty, the
// workspace whenever given; a refusal is ignored.
void notify(const std::string& title, const std::string& body, const std::optional<std::string>& workspace_ref = std::nullopt);

}  // namespace zembrel::backends::cmux::cli
