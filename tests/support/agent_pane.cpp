#include "support/agent_pane.hpp"

#include <nlohmann/json.hpp>


#include "zembrel/support/files.hpp"

namespace zembrel::testing {

bool shows_ready(const std::string& screen, const std::string& glyph) {
    std::size_t start = 0;
    while (start <= screen.size()) {
        std::size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        const std::string line = screen.substr(start, end - start);
        const auto first = line.find_first_not_of(' ');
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
            if (!text || text->empty() || text->back() != '\n') return false;
            document = nlohmann::ordered_json::parse(*text);
            return true;
        },
        seconds);
    return document;
}

bool AgentPane::start(const std::string& command, const std::vector<std::string>& environment) {
    name_ = "agent" + std::to_string(++started_);
    std::vector<std::string> args{"new-session", "-d", "-s", name_, "-x", "100", "-y", "30"};
    for (const auto& variable : environment) {
        args.push_back("-e");
        args.push_back(variable);
    }
    args.push_back("bash --norc --noprofile");
    const RunResult made = sandbox_.tmux(args);
    error_ = made.err;
    if (made.status != 0) return false;
    type(command);
    press("Enter");
    return true;
}

void AgentPane::type(const std::string& text) const { sandbox_.tmux("send-keys", "-t", name_, "-l", "--", text); }

void AgentPane::press(const std::string& key) const { sandbox_.tmux("send-keys", "-t", name_, key); }

void AgentPane::paste(const std::string& text) const {
    const std::string file = sandbox_.write_file("paste.txt", text).string();
    sandbox_.tmux("load-buffer", "-b", "prompt", file);
    sandbox_.tmux("paste-buffer", "-d", "-p", "-b", "prompt", "-t", name_);
}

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
