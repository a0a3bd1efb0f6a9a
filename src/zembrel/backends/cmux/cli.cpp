/*
 * Turns each cmux operation into an argument list, runs it as a child process through run, and
 * shapes the trimmed output into a value. A time-out and a non-zero exit become two different
 * exceptions, and the helpers that swallow refusals catch only the second, so a hanging cmux
 * reaches the caller even from a rename. Answers take two paths: "OK" lines go through
 * _parse_ok_ref, JSON through parse_answer. The surface and pane listings are asked by workspace
 * id, while the commands that act on a workspace take its ref.
 */
#include "zembrel/backends/cmux/cli.hpp"

#include <algorithm>

#include "zembrel/support/json_out.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::backends::cmux::cli {

namespace {

// Runs a command whose refusal is harmless; its answer is not needed.
void ignoring_refusal(const std::vector<std::string>& args) {
    try {
        run(args);
    } catch (const CmuxCommandError&) {
        // A title, focus, selection or notice cmux declines is no failure of the tool.
    }
}

Json parse_answer(const std::string& answer, const std::vector<std::string>& args) {
    try {
        return Json::parse(answer);
    } catch (const Json::parse_error& error) {
        // The parser's error is replaced by one that also names the command, since the parser
        // alone cannot say whose answer was bad.
        throw InvalidValue("cmux " + strings::join(args, " ") + " answered text that is not JSON: " + error.what());
    }
}

// The listing's member `key` as a list; none when the answer lacks it or cmux refused.
std::vector<Json> listed(const std::vector<std::string>& args, const char* key) {
    std::string answer;
    try {
        answer = run(args);
    } catch (const CmuxCommandError&) {
        // A refusal looks the same as an empty listing to the caller.
        return {};
    }
    // Parsed outside the try block: a refusal gives an empty list, but a command that succeeds
    // with text that is not JSON, even an empty answer, raises InvalidValue.
    const Json data = parse_answer(answer, args);
    if (!data.is_object()) return {};
    const auto found = data.find(key);
    if (found == data.end() || !found->is_array()) return {};
    return {found->begin(), found->end()};
}

// A JSON number, or none for null, a missing member or anything else.
std::optional<double> number_of(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

// Each entry is two characters, a backslash and a letter, not a control character.
constexpr std::array<std::string_view, 3> ESCAPE_SUFFIXES{"\\n", "\\r", "\\t"};

}  // namespace

// ---- runner -----------------------------------------------------------------------------------

std::string run(const std::vector<std::string>& args, double timeout) {
    std::vector<std::string> argv{"cmux"};
    argv.insert(argv.end(), args.begin(), args.end());
    // No cmux command reads its standard input, so the child gets none and can never take keys
    // typed at the user's terminal; the time-out kills and reaps it.
    const process::RunResult result = process::run(argv, {.timeout = timeout});
    // Tested before the exit status, so a command stopped by the time-out is not reported as a
    // refusal.
    if (result.timed_out) throw BackendUnavailableError(timeout_message(args, timeout));
    if (result.returncode != 0) {
        // Stripped before the emptiness test, so standard error holding only a line break still
        // gives way to standard output.
        std::string message = pyfmt::strip(pyfmt::decode_replace(result.err));
        if (message.empty()) message = pyfmt::strip(pyfmt::decode_replace(result.out));
        throw CmuxCommandError(message, result.returncode);
    }
    return pyfmt::strip(pyfmt::decode_replace(result.out));
}

std::string timeout_message(const std::vector<std::string>& args, double timeout) {
    return "cmux command timed out after " + pyfmt::float_repr(timeout) + "s: cmux " + strings::join(args, " ");
}

bool is_cmux_available() { return process::which("cmux").has_value(); }

std::string _parse_ok_ref(const std::string& output, std::size_t index) {
    const std::vector<std::string> words = pyfmt::split(output);
    // The ref wanted is word index + 1, because "OK" is word 0. With index 0, "OK surface:3" has
    // two words and passes, while a bare "OK" has one and throws; with index 1 the same two words
    // are too few.
    if (words.empty() || words.front() != "OK" || words.size() <= index + 1) {
        throw CmuxCommandError("Unexpected cmux response: " + pyfmt::repr(output));
    }
    return words[index + 1];
}

// ---- queries ----------------------------------------------------------------------------------

std::string ping() { return run({"ping"}); }

Json capabilities() {
    const std::vector<std::string> args{"capabilities"};
    return parse_answer(run(args), args);
}

std::string workspace_create(const std::string& cwd) {
    // Creation gets its own, longer time-out in place of run's default.
    return _parse_ok_ref(run({"workspace", "create", "--cwd", cwd, "--focus", "false"}, WORKSPACE_CREATE_TIMEOUT_SECONDS));
}

void workspace_close(const std::string& workspace_ref) { ignoring_refusal({"workspace", "close", workspace_ref}); }

std::string workspace_params(const std::string& workspace_id) {
    // Built by the JSON writer and not by joining strings, so quotes or backslashes in an id are
    // escaped.
    return json_out::dump(Json{{"workspace_id", workspace_id}}, json_out::Style::spaced);
}

std::vector<Json> workspace_list() { return listed({"rpc", "workspace.list"}, "workspaces"); }

std::vector<Json> surface_list(const std::string& workspace_id) {
    return listed({"rpc", "surface.list", workspace_params(workspace_id)}, "surfaces");
}

Json pane_list(const std::string& workspace_id) {
    const std::vector<std::string> args{"rpc", "pane.list", workspace_params(workspace_id)};
    std::string answer;
    try {
        answer = run(args);
    } catch (const CmuxCommandError&) {
        // _window_width_cells finds no frame in an empty object, so a refused listing ends as "no
        // width" in window_width_cells.
        return Json::object();
    }
    return parse_answer(answer, args);
}

std::optional<int> _window_width_cells(const Json& data) {
    if (!data.is_object()) return std::nullopt;
    const auto frame = data.find("container_frame");
    const auto panes = data.find("panes");
    // An empty pane list must stop here, because front() below needs at least one element.
    if (frame == data.end() || panes == data.end() || !panes->is_array() || panes->empty()) return std::nullopt;
    const double width = number_of(*frame, "width").value_or(0.0);
    const double cell = number_of(panes->front(), "cell_width_points").value_or(0.0);
    // Missing, null and zero alike give no width: there is nothing to divide.
    if (width == 0.0 || cell == 0.0) return std::nullopt;
    // For example, a frame 1200 points wide with cells of 8 gives 150; 1005 over 10 is 100.5,
    // which rounds to the even 100.
    return static_cast<int>(pyfmt::round_to_int(width / cell));
}

std::optional<int> window_width_cells(const std::string& workspace_id) { return _window_width_cells(pane_list(workspace_id)); }

// ---- text input and screen capture ------------------------------------------------------------

std::vector<std::string> send_chunks(const std::string& text) {
    std::string body = text;
    std::string trailer;
    // At most one escape is set aside, the one at the very end. It goes back on after the cutting,
    // so no cut can part its backslash from its letter.
    for (const std::string_view suffix : ESCAPE_SUFFIXES) {
        if (body.ends_with(suffix)) {
            trailer = suffix;
            body.resize(body.size() - suffix.size());
            break;
        }
    }
    // Cut by code points, so a chunk never ends inside a character's encoding.
    std::vector<std::string> chunks{std::string()};
    // The list starts with one empty chunk, so back() is valid from the first character on and an
    // empty text still yields a chunk.
    std::size_t in_chunk = 0;
    for (std::size_t pos = 0; pos < body.size();) {
        // A new chunk opens only when another character is waiting, so a body of exactly 200
        // leaves no empty chunk behind. A body of 401 gives chunks of 200, 200 and 1.
        if (in_chunk == SEND_CHUNK_CHARS) {
            chunks.emplace_back();
            in_chunk = 0;
        }
        const std::size_t start = pos;
        // Moves pos past one character; the bytes between start and pos are then copied unchanged.
        pyfmt::next_code_point(body, pos);
        chunks.back().append(body, start, pos - start);
        ++in_chunk;
    }
    // The trailer is not counted against the limit: 200 characters followed by an escape stay one
    // chunk of 202.
    chunks.back() += trailer;
    return chunks;
}

void send_text(const SurfaceTarget& target, const std::string& text, clock::Clock& clock) {
    const std::vector<std::string> chunks = send_chunks(text);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The pause falls between chunks only, so a text that fits in one chunk is sent without
        // delay.
        if (i > 0) clock.sleep(SEND_CHUNK_PAUSE_SECONDS);
        // The "--" ends the options, so a chunk that begins with a dash is taken as text.
        run({"send", "--workspace", target.workspace_ref, "--surface", target.surface_ref, "--", chunks[i]});
    }
}

void send_key(const SurfaceTarget& target, const std::string& key) {
    run({"send-key", "--workspace", target.workspace_ref, "--surface", target.surface_ref, key});
}

std::optional<std::string> try_capture_pane(const SurfaceTarget& target, int lines) {
    try {
        return run({"capture-pane", "--workspace", target.workspace_ref, "--surface", target.surface_ref, "--lines",
                    std::to_string(lines)});
    } catch (const CmuxCommandError&) {
        // Kept apart from "", which means the capture worked and the screen was blank.
        return std::nullopt;
    }
}

// Merges a refused capture with a blank screen; a caller that must tell them apart uses
// try_capture_pane.
std::string capture_pane(const SurfaceTarget& target, int lines) { return try_capture_pane(target, lines).value_or(""); }

// ---- pane and workspace commands --------------------------------------------------------------

std::string new_split(const std::string& direction, const SurfaceTarget& target) {
    return _parse_ok_ref(run({"new-split", direction, "--workspace", target.workspace_ref, "--surface", target.surface_ref}));
}

void resize_pane(const std::string& pane_ref, const std::string& direction, int amount, const std::string& workspace_ref) {
    // The direction is looked up before any command is built. For example, "left" with amount 5
    // sends "-L --amount 5".
    const auto found = std::find_if(RESIZE_FLAGS.begin(), RESIZE_FLAGS.end(),
                                    [&](const auto& entry) { return entry.first == direction; });
    if (found == RESIZE_FLAGS.end()) throw LookupFailure(pyfmt::repr(direction));
    run({"resize-pane", "--pane", pane_ref, std::string(found->second), "--amount", std::to_string(amount), "--workspace",
         workspace_ref});
}

void close_surface(const SurfaceTarget& target) {
    ignoring_refusal({"close-surface", "--workspace", target.workspace_ref, "--surface", target.surface_ref});
}

void rename_tab(const SurfaceTarget& target, const std::string& title) {
    // The title follows "--" for the same reason as the text in send_text: it may begin with a
    // dash.
    ignoring_refusal({"rename-tab", "--workspace", target.workspace_ref, "--surface", target.surface_ref, "--", title});
}

void rename_workspace(const std::string& workspace_ref, const std::string& title) {
    ignoring_refusal({"rename-workspace", "--workspace", workspace_ref, "--", title});
}

void focus_pane(const std::string& workspace_ref, const std::string& pane_ref) {
    ignoring_refusal({"focus-pane", "--workspace", workspace_ref, "--pane", pane_ref});
}

void workspace_select(const std::string& workspace_ref) { ignoring_refusal({"workspace", "select", workspace_ref}); }

void notify(const std::string& title, const std::string& body, const std::optional<std::string>& workspace_ref) {
    std::vector<std::string> args{"notify", "--title", title};
    if (!body.empty()) {
        args.push_back("--body");
        args.push_back(body);
    }
    if (workspace_ref) {
        args.push_back("--workspace");
        args.push_back(*workspace_ref);
    }
    ignoring_refusal(args);
}

}  // namespace zembrel::backends::cmux::cli
