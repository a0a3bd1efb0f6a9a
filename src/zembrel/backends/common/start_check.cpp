#include "zembrel/backends/common/start_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <vector>

#include "zembrel/state/pipeline.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/support/strings.hpp"
#include "zembrel/support/terminal_text.hpp"

namespace zembrel::backends::common {

namespace {

bool shows(std::string_view screen, std::initializer_list<std::string_view> texts) {
    for (std::string_view text : texts) {
        if (screen.find(text) != std::string_view::npos) return true;
    }
    return false;
}

// The last non-blank lines of the screen, at most `count`, joined by " / ", for a one-line report.
std::string last_lines(std::string_view screen, std::size_t count) {
    std::vector<std::string> lines;
    for (const std::string& line : pyfmt::splitlines(std::string(screen))) {
        const std::string stripped = pyfmt::strip(line);
        if (!stripped.empty()) lines.push_back(stripped);
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : " / ") + line;
    return text;
}

// The last line of the screen that holds `text` (or "No such file or directory"), stripped.
std::string line_with(std::string_view screen, std::string_view text) {
    std::string found;
    for (const std::string& line : pyfmt::splitlines(std::string(screen))) {
        if (line.find(text) != std::string::npos || line.find("No such file or directory") != std::string::npos) {
            found = pyfmt::strip(line);
        }
    }
    return found;
}

}  // namespace

std::string close_workspace_advice(const std::optional<std::string>& tmux_session) {
    if (!tmux_session) return "close this workspace (exit its panes)";
    // "=" makes tmux take the name exactly, never a longer name that begins with it.
    return "close this workspace (tmux -L zembrel kill-session -t " + shlex::quote("=" + *tmux_session) +
           ", or exit its panes)";
}

std::optional<StartProblem> diagnose_start(std::string_view screen, bool agent_gone, bool ready,
                                           std::string_view program, const std::optional<std::string>& tmux_session) {
    const std::string name(program);
    const std::string restart = " Then " + close_workspace_advice(tmux_session) + " and run zembrel again.";
    if (agent_gone && shows(screen, {"command not found", "No such file or directory", "not found"})) {
        return StartProblem{
            .reason = "the program '" + name + "' was not found (the pane says: " + line_with(screen, "not found") + ")",
            .advice = "Install " + name + " and sign in to it once in a terminal (see the README), or name the program "
                      "with --ai." + restart};
    }
    if (shows(screen, {"Unable to connect to Anthropic services", "Failed to connect to api.anthropic.com"})) {
        return StartProblem{.reason = name + " could not reach its service (" + last_lines(screen, 3) + ")",
                            .advice = "Check the network, then run '" + name +
                                      "' once in a terminal until it shows its prompt." + restart};
    }
    if (shows(screen, {"Select login method", "Please run /login", "Not logged in", "Log in with", "Invalid API key",
                       "Paste code here"})) {
        return StartProblem{.reason = name + " is waiting for you to sign in",
                            .advice = "Sign in in its pane (or run '" + name +
                                      "' once in a terminal and sign in there, then restart the pane)."};
    }
    if (shows(screen, {"Let's get started", "Choose the text style"})) {
        return StartProblem{.reason = name + " is showing its first-run setup",
                            .advice = "Answer its questions and sign in, in its pane or by running '" + name +
                                      "' once in a terminal."};
    }
    if (shows(screen, {"Do you trust the files in this folder", "one you trust?", "Yes, I trust this folder",
                       "Yes, proceed"})) {
        return StartProblem{.reason = name + " is asking whether you trust this folder",
                            .advice = "Answer the question in its pane; the role's prompt was not typed there."};
    }
    if (agent_gone) {
        const std::string shown = last_lines(screen, 3);
        return StartProblem{.reason = name + " exited" + (shown.empty() ? "" : " (the pane shows: " + shown + ")"),
                            .advice = "Run '" + name + "' in a terminal in this folder to see why." + restart};
    }
    if (ready) return std::nullopt;
    const std::string shown = last_lines(screen, 3);
    return StartProblem{.reason = name + " did not show its prompt" + (shown.empty() ? "" : " (the pane shows: " + shown + ")"),
                        .advice = "Look at its pane: it may be waiting for an answer from you, or still starting."};
}

std::string after_banner(std::string_view screen, std::string_view role) {
    std::string label;
    for (const char c : role) label += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> lines = pyfmt::splitlines(std::string(screen));
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& line) { return !pyfmt::strip(line).empty(); });
    if (first == lines.end() || pyfmt::strip(*first) != label) return std::string(screen);
    return strings::join(std::vector<std::string>(first + 1, lines.end()), "\n");
}

std::string not_running_marker_path(std::string_view root, std::string_view role, const state::Instance& instance) {
    return state::session_marker_dir(root, instance) + "/" + std::string(role) + "." + std::string(NOT_RUNNING_SUFFIX);
}

void record_not_running(std::string_view root, const state::Instance& instance, std::string_view role,
                        std::string_view reason) {
    std::string line = terminal_text::paste_safe(reason);
    std::replace(line.begin(), line.end(), '\n', ' ');
    state::write_state_file(not_running_marker_path(root, role, instance), line + "\n");
}

std::optional<NotRunning> not_running(std::string_view root, std::string_view role, const state::Instance& instance) {
    const std::string path = not_running_marker_path(root, role, instance);
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const double since = files::modified_seconds(info);
    struct stat turn{};
    if (::stat(state::turn_marker_path(root, role, instance).c_str(), &turn) == 0 && files::modified_seconds(turn) > since) {
        return std::nullopt;
    }
    std::string reason;
    try {
        if (const std::optional<std::string> text = files::read_text(path)) {
            const std::vector<std::string> lines = pyfmt::splitlines(*text);
            if (!lines.empty()) reason = terminal_text::paste_safe(pyfmt::strip(lines.front()));
        }
    } catch (const std::exception&) {
        // Unreadable since the look: the reason is unknown, the marker still says enough.
    }
    return NotRunning{.reason = reason, .path = path, .since = since};
}

bool shows_agent_up(const PaneSeen& seen) {
    return seen.agent_present && !diagnose_start(seen.screen, false, seen.ready, "");
}

bool clear_not_running_once_up(std::string_view root, const state::Instance& instance, std::string_view role,
                               const PaneSeen& seen) {
    return shows_agent_up(seen) && clear_not_running(root, instance, role);
}

bool clear_not_running(std::string_view root, const state::Instance& instance, std::string_view role) {
    return ::unlink(not_running_marker_path(root, role, instance).c_str()) == 0;
}

std::vector<std::pair<std::string, NotRunning>> not_running_roles(std::string_view root, const state::Instance& instance) {
    const std::string suffix = "." + std::string(NOT_RUNNING_SUFFIX);
    std::vector<std::string> roles;
    for (const std::string& name : files::list_dir(state::session_marker_dir(root, instance))) {
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
        const std::string_view role = std::string_view(name).substr(0, name.size() - suffix.size());
        if (state::is_valid_role_name(role)) roles.emplace_back(role);
    }
    std::sort(roles.begin(), roles.end());
    std::vector<std::pair<std::string, NotRunning>> found;
    for (const std::string& role : roles) {
        if (std::optional<NotRunning> down = not_running(root, role, instance)) found.emplace_back(role, std::move(*down));
    }
    return found;
}

}  // namespace zembrel::backends::common
