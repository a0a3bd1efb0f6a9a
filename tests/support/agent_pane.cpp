/*
 * Pane actions become tmux commands run through the sandbox and aimed at the session name that
 * start() stores, so start() comes first. The waiting calls poll, taking a fresh capture or query
 * on each try until it matches or the seconds run out. The free functions inspect the results from
 * outside: processes in /proc, captured text and files that programs write.
 */
#include "support/agent_pane.hpp"

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process_info.hpp"

namespace zembrel::testing {

bool runs_in_front(const std::string& terminal, const std::string& program) {
    const std::optional<dev_t> device = process::terminal_device(terminal);
    if (!device) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        // Only all-digit names in /proc are processes; this also keeps std::stol from throwing on
        // entries such as "self".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const std::optional<process::ProcessStatus> status = process::process_status(pid);
        if (!status || status->terminal != device || !process::holds_terminal(*status)) continue;
        const std::optional<std::vector<std::string>> words = process::command_line(pid);
        if (words && !words->empty() && paths::basename(words->front()) == program) return true;
    }
    return false;
}

bool shows_ready(const std::string& screen, const std::string& glyph) {
    std::size_t start = 0;
    // For "a\nb" the starts are 0 and 2; the last line then sets start to 4, past the size of 3,
    // which ends the loop.
    while (start <= screen.size()) {
        std::size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        const std::string line = screen.substr(start, end - start);
        const auto first = line.find_first_not_of(' ');
        // Compares bytes, so a glyph of several UTF-8 bytes must match whole.
        if (first != std::string::npos && line.compare(first, glyph.size(), glyph) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::vector<nlohmann::ordered_json> agent_events(const std::string& log, const std::string& name) {
    std::vector<nlohmann::ordered_json> found;
    for (auto& line : files::read_jsonl(log)) {
        if (line.value("event", "") == name) found.push_back(std::move(line));
    }
    return found;
}

nlohmann::ordered_json written_json(const std::string& file, double seconds) {
    nlohmann::ordered_json document;
    eventually(
        [&] {
            const auto text = files::read_text(file);
            // parse() throws on cut-off text, which would end the poll instead of trying again, so
            // wait for the final line feed.
            if (!text || text->empty() || text->back() != '\n') return false;
            document = nlohmann::ordered_json::parse(*text);
            return true;
        },
        seconds);
    return document;
}

bool AgentPane::start(const std::string& command, const std::vector<std::string>& environment) {
    // The counter rises even when tmux fails, so this object never reuses a name: "agent1", then
    // "agent2".
    name_ = "agent" + std::to_string(++started_);
    std::vector<std::string> args{"new-session", "-d", "-s", name_, "-x", "100", "-y", "30"};
    for (const auto& variable : environment) {
        args.push_back("-e");
        args.push_back(variable);
    }
    // The pane runs the shell, not the command, so it outlives the command and back_at_shell() has
    // a bash to find.
    args.push_back("bash --norc --noprofile");
    const RunResult made = sandbox_.tmux(args);
    error_ = made.err;
    if (made.status != 0) return false;
    type(command);
    press("Enter");
    return true;
}

// With -l the text "Enter" arrives as five letters, whereas press() sends the key; "--" protects
// text that begins with a dash.
void AgentPane::type(const std::string& text) const { sandbox_.tmux("send-keys", "-t", name_, "-l", "--", text); }

void AgentPane::press(const std::string& key) const { sandbox_.tmux("send-keys", "-t", name_, key); }

void AgentPane::paste(const std::string& text) const {
    const std::string file = sandbox_.write_file("paste.txt", text).string();
    sandbox_.tmux("load-buffer", "-b", "prompt", file);
    // -p adds the paste markers only if the program asked for bracketed paste; -d drops the buffer
    // afterwards.
    sandbox_.tmux("paste-buffer", "-d", "-p", "-b", "prompt", "-t", name_);
}

// -J joins wrapped lines, so text longer than the pane's 100 columns can still be found.
std::string AgentPane::screen() const { return sandbox_.tmux("capture-pane", "-p", "-J", "-t", name_).out; }

bool AgentPane::screen_shows(const std::string& text, double seconds) const {
    return eventually([&] { return screen().find(text) != std::string::npos; }, seconds);
}

bool AgentPane::back_at_shell(double seconds) const {
    return eventually(
        [&] { return sandbox_.tmux("display-message", "-p", "-t", name_, "#{pane_current_command}").out == "bash\n"; },
        seconds);
}

bool AgentPane::ready(const std::string& glyph, double seconds) const {
    return eventually([&] { return shows_ready(screen(), glyph); }, seconds);
}

}  // namespace zembrel::testing
