/*
 * Searches a captured pane screen for known phrases and turns the first match into a reason and a
 * piece of advice. diagnose_start tries its cases in a fixed order, so that order decides which
 * problem is named when several phrases are on screen. It quotes the screen through line_with and
 * last_lines, and some of its advice ends with close_workspace_advice. after_banner cuts the
 * role's banner off a screen, for a caller to use ahead of the diagnosis. The functions keep no
 * state and touch no pane.
 */
#include "zembrel/backends/common/start_check.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::backends::common {

namespace {

bool shows(std::string_view screen, std::initializer_list<std::string_view> texts) {
    for (std::string_view text : texts) {
        // The match is an exact, case-sensitive substring, so a phrase split by a line break does
        // not count.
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
    // The size check guards the subtraction, which would point before begin() on a shorter list.
    // With count 3 and the lines a, b, c, d the erase leaves b, c, d, and the result is "b / c /
    // d"; a blank screen gives an empty string.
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
            // A later match overwrites an earlier one, so the lowest matching line on the screen
            // wins.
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
    // This case needs agent_gone, because a running agent can print "not found" in its ordinary
    // output.
    if (agent_gone && shows(screen, {"command not found", "No such file or directory", "not found"})) {
        return StartProblem{
            .reason = "the program '" + name + "' was not found (the pane says: " + line_with(screen, "not found") + ")",
            .advice = "Install " + name + " and sign in to it once in a terminal (see the README), or name the program "
                      "with --ai." + restart};
    }
    // From here to the trust question the phrases count even when `ready` is true, and they come
    // ahead of the plain exit case, so a known cause is reported rather than just "exited".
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
    // The agent is gone and no known phrase matched, so the last lines are the only clue; a blank
    // screen drops the parenthesis.
    if (agent_gone) {
        const std::string shown = last_lines(screen, 3);
        return StartProblem{.reason = name + " exited" + (shown.empty() ? "" : " (the pane shows: " + shown + ")"),
                            .advice = "Run '" + name + "' in a terminal in this folder to see why." + restart};
    }
    // `ready` is consulted only after the screens above, since an agent can show its prompt and
    // one of them together.
    if (ready) return std::nullopt;
    const std::string shown = last_lines(screen, 3);
    return StartProblem{.reason = name + " did not show its prompt" + (shown.empty() ? "" : " (the pane shows: " + shown + ")"),
                        .advice = "Look at its pane: it may be waiting for an answer from you, or still starting."};
}

std::string after_banner(std::string_view screen, std::string_view role) {
    std::string label;
    // The cast matters: std::toupper is undefined for a negative char, which a non-ASCII byte can
    // be.
    for (const char c : role) label += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> lines = pyfmt::splitlines(std::string(screen));
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& line) { return !pyfmt::strip(line).empty(); });
    // The end check must come first, as a blank screen has no line to dereference. For role
    // "chief" the label is "CHIEF", which the line " CHIEF " equals once stripped; a line with
    // more words on it is left alone.
    if (first == lines.end() || pyfmt::strip(*first) != label) return std::string(screen);
    return strings::join(std::vector<std::string>(first + 1, lines.end()), "\n");
}

}  // namespace zembrel::backends::common
