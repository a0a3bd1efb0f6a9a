/*
 * Turns a list of tmux sessions into one attached session. The listing is gathered inside the
 * backend's run, printed with numbers, and put to the user as a question whose answer indexes the
 * same vector, so its order must not change between printing and choosing. Every outcome without a
 * choice ends in a printed hint on attaching by hand. A choice leads either to a viewer on macOS
 * or to an attach from this terminal elsewhere, and failures leave as ExitRequest.
 */
#include "zembrel/cli/restore.hpp"

#include <ostream>

#include "zembrel/backends/tmux/attach.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/cli/services.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/platform/desktop.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::cli {

namespace {

const log::Logger& restore_logger() {
    static const log::Logger instance("zembrel.cli");
    return instance;
}


// int() of a typed answer: sign, ASCII digits, single underscores between digits.
std::optional<long long> parse_selection(const std::string& answer) {
    // The anchors make the search cover the whole answer: "+2" and "1_0" match, while "2a", "1__0"
    // and "_1" do not.
    static const regex::Regex pattern(R"(\A[+-]?[0-9]+(?:_[0-9]+)*\z)");
    if (!pattern.search(answer)) return std::nullopt;
    return pyfmt::parse_int(answer);
}

}  // namespace

void _print_restorable(const std::vector<RestorableWorkspace>& entries, std::ostream& out) {
    int n = 0;
    for (const RestorableWorkspace& entry : entries) {
        const std::string roles = entry.roles.empty() ? "(none tagged)" : strings::join(entry.roles);
        // Incrementing before printing numbers the first entry 1, which _prompt_selection undoes
        // by subtracting 1.
        out << "[" << ++n << "] " << entry.session << "  root=" << entry.workspace << "  roles=" << roles << "\n";
    }
}

std::optional<RestorableWorkspace> _prompt_selection(const std::vector<RestorableWorkspace>& entries,
                                                     Console& console) {
    if (!console.stdin_is_terminal()) return std::nullopt;
    if (entries.size() == 1) {
        const std::optional<std::string> answer = console.read_line("Attach to " + entries.front().session + "? [Y/n] ");
        if (!answer) return std::nullopt;
        std::string word = pyfmt::strip(*answer);
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, which non-ASCII bytes can be where char is signed.
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only "n" and "no" decline, in any letter case; a blank line or any other word accepts
        // the single entry.
        if (word == "n" || word == "no") return std::nullopt;
        return entries.front();
    }
    const std::optional<std::string> answer =
        console.read_line("Attach to which? [1-" + std::to_string(entries.size()) + ", blank to skip] ");
    if (!answer) return std::nullopt;
    const std::string trimmed = pyfmt::strip(*answer);
    if (trimmed.empty()) return std::nullopt;
    std::optional<long long> number;
    try {
        number = parse_selection(trimmed);
    } catch (const InvalidValue&) {
        number = std::nullopt;  // too large to be any entry's number
    }
    if (!number) {
        console.out() << "Not a number: " << pyfmt::repr(trimmed) << "\n";
        return std::nullopt;
    }
    // Checked while still signed, before the cast to an index: with 3 entries, "3" picks index 2,
    // while "0" and "-1" stop here instead of wrapping to a huge index.
    if (*number < 1 || *number > static_cast<long long>(entries.size())) {
        console.out() << "Out of range: " << *number << "\n";
        return std::nullopt;
    }
    return entries[static_cast<std::size_t>(*number - 1)];
}

void _run_restore_listing(const Services& services) {
    // The backend reads the persistence settings itself when it is made.
    const std::string viewer = config::load_tmux_viewer();
    // Made outside the try below, so an exception from making the backend reaches the caller
    // unchanged and is not logged as a listing failure.
    std::unique_ptr<backends::TerminalBackend> backend = services.restore_backend();
    std::vector<RestorableWorkspace> entries;
    try {
        backend->run([&](backends::TerminalBackend& self) { entries = services.list_restorable(self); });
    } catch (const std::exception& error) {
        restore_logger().error_with_traceback("Failed to list restorable tmux sessions", error);
        throw ExitRequest{1};
    }
    Console& console = *services.console;
    if (entries.empty()) {
        console.out() << "No zembrel tmux sessions found.\n";
        return;
    }
    _print_restorable(entries, console.out());
    const std::optional<RestorableWorkspace> chosen = _prompt_selection(entries, console);
    // Covers declining, a blank or bad answer, end of input and a non-terminal standard input
    // alike; all return normally.
    if (!chosen) {
        console.out() << "\n"
                      << "Attach with: zembrel --tmux --root <root>\n"
                      << "         or: tmux -L zembrel attach -t <session>\n";
        return;
    }
    restore_logger().info("Attaching to " + chosen->session + "...");
    if (!platform::ON_MACOS) {
        // No viewer application to open here: this terminal shows the session itself.
        const int status = backends::tmux::attach_here(chosen->session, platform::stdio_is_terminal());
        // A nonzero status is passed on as the exit request, while zero returns normally.
        if (status != 0) throw ExitRequest{status};
        return;
    }
    platform::launch_viewer(chosen->session, {.viewer = viewer, .socket_name = std::string(backends::tmux::cli::SOCKET_NAME)});
}

}  // namespace zembrel::cli
