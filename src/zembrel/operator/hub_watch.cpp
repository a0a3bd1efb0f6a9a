/*
 * Follows the hub's running worker and prints its events in colour. Each pass of _watch_loop picks
 * the running role, turns the one Watched record to that role or to its newer log, prints what the
 * log gained, and shows a banner once when the role has stopped. The record outlives the run it
 * describes, so the view stays on a stopped worker until another role runs or the same one gets a
 * new log.
 */
#include "zembrel/operator/hub_watch.hpp"

#include <optional>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "zembrel/headless/manager.hpp"
#include "zembrel/headless/render.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/operator/arguments.hpp"
#include "zembrel/operator/target.hpp"
#include "zembrel/operator/log_tail.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::operator_ {

namespace {

std::string ansi_bg(const backends::themes::RGB& rgb) {
    return "\x1b[48;2;" + std::to_string(rgb.r) + ";" + std::to_string(rgb.g) + ";" + std::to_string(rgb.b) + "m";
}

// What the view shows of its watched role: its log, how far it has been read, and whether its
// stop has been shown.
struct Watched {
    // Role, tail and notice flag belong together: a change of role replaces the whole record,
    // while a new log of the same role replaces the tail and clears the flag.
    std::string role;
    LogTail tail;
    bool finished_notice_given = false;
};

void print_role_lines(const std::string& role, const std::vector<std::string>& lines, std::ostream& out) {
    for (const std::string& line : lines) {
        const std::string stripped = pyfmt::strip(line);
        if (stripped.empty()) continue;
        // With exceptions turned off, text that is not JSON gives a discarded value. That is no
        // object, so the worker's plain standard error is skipped by the next check.
        const nlohmann::ordered_json event = nlohmann::ordered_json::parse(stripped, nullptr, false);
        if (!event.is_object()) continue;
        const std::optional<headless::Rendering> rendered = headless::render_stream_event_rich(event);
        if (!rendered) continue;
        // The worker's text is cleaned before the colour codes go around it; cleaning the finished
        // line would strip those codes as well.
        out << _colorize_event(role, rendered->kind, terminal_safe(rendered->text)) << "\n";
    }
    out.flush();
}

}  // namespace

std::string _ansi_fg(const backends::themes::RGB& rgb) {
    return "\x1b[38;2;" + std::to_string(rgb.r) + ";" + std::to_string(rgb.g) + ";" + std::to_string(rgb.b) + "m";
}

std::string _role_banner(std::string_view role, std::string_view text) {
    const backends::themes::RoleTheme* theme = backends::themes::find_theme(role);
    if (theme == nullptr) return "── " + std::string(text) + " ──";
    // The line feed in front sets the banner apart from the events above it, and the reset at the
    // end keeps the background colour from running on into later output.
    return "\n" + ansi_bg(theme->accent) + "\x1b[30m" + std::string(ANSI_BOLD) + " " + std::string(text) + " " +
           std::string(ANSI_RESET);
}

std::string _colorize_event(std::string_view role, std::string_view kind, std::string_view text) {
    const backends::themes::RoleTheme* theme = backends::themes::find_theme(role);
    if (theme == nullptr) return std::string(text);
    const std::string reset(ANSI_RESET);
    if (kind == "tool") return _ansi_fg(theme->accent) + std::string(ANSI_DIM) + "[tool] " + std::string(text) + reset;
    if (kind == "result") return std::string(ANSI_DIM) + std::string(text) + reset;
    if (kind == "done") {
        return _ansi_fg(theme->accent_bright) + std::string(ANSI_BOLD) + "[done] " + std::string(text) + reset;
    }
    // Text and any kind not handled above end up here.
    return _ansi_fg(theme->accent_bright) + std::string(text) + reset;
}

void _watch_loop(const std::string& root, const std::string& instance, std::ostream& out, const ViewLoop& loop) {
    // The manager gets the loop's clock, so both go by the same time source.
    headless::HeadlessWorkerManager manager(*loop.clock);
    out << "Watching for headless activity in this hub workspace... (Ctrl-C to stop)\n";
    out.flush();
    std::optional<Watched> watched;
    while (!loop.stopped()) {
        const std::optional<std::string> running =
            headless::_pick_running_role(root, instance, manager.known_roles(root, instance));
        // With no role running, `running` is empty and the record is kept. The passes below can
        // then still print the worker's last lines and its stop.
        if (running && (!watched || watched->role != *running)) {
            const headless::WorkerState state = headless::load_state(root, instance, *running);
            // A state that names no log yet gives a tail with an empty path, which reads as
            // nothing. Once the state names a log, the branch below sees a path other than "" and
            // moves the tail to it.
            watched = Watched{.role = *running, .tail = LogTail(state.log.value_or(""))};
            out << _role_banner(*running, "now watching: " + *running) << "\n";
        } else if (watched) {
            // The watched role started again (a queued prompt, a new dispatch): its new run
            // writes a new log, which the view moves on to, as a follow of one role does.
            const headless::WorkerState state = headless::load_state(root, instance, watched->role);
            if (state.log && !state.log->empty() && *state.log != watched->tail.path()) {
                watched->tail = LogTail(*state.log);
                // The new run needs a stop notice of its own.
                watched->finished_notice_given = false;
                out << _role_banner(watched->role, watched->role + ": new session") << "\n";
            }
        }
        // Until a first worker runs there is no log to read, so the pass only waits.
        if (!watched) {
            loop.clock->sleep(VIEW_PASS_INTERVAL_SECONDS);
            continue;
        }
        const std::vector<std::string> lines = watched->tail.read_new_lines();
        if (loop.stopped()) return;
        print_role_lines(watched->role, lines, out);
        // After the notice the state is not loaded here again, so the stop banner appears once per
        // run and not on each pass.
        if (!watched->finished_notice_given) {
            const headless::WorkerState state = headless::load_state(root, instance, watched->role);
            if (state.status != "running") {
                // The worker has stopped writing: an unfinished last line is all there will be.
                print_role_lines(watched->role, watched->tail.read_new_lines(true), out);
                out << _role_banner(watched->role, watched->role + ": " + state.status) << "\n";
                out.flush();
                watched->finished_notice_given = true;
            }
        }
        loop.clock->sleep(VIEW_PASS_INTERVAL_SECONDS);
    }
}

void _run_hub_watch_command(const argparse::Namespace& args, std::ostream& out, const ViewLoop& loop) {
    const std::string root = resolve_root(args.text("root"));
    const std::string instance = target_session(root, args.optional_text("instance"), Use::view).value_or("");
    _watch_loop(root, instance, out, loop);
}

}  // namespace zembrel::operator_
