// Driving an agent program in a real tmux pane of the sandbox the way the tool does: typed keys,
// bracketed paste, screen captures, and short bounded polls (the program runs on its own clock).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace zembrel::testing {

// True when a line of `screen`, stripped of leading blanks, begins with `glyph`: the agent waits
// for input.
bool shows_ready(const std::string& screen, const std::string& glyph);

// The events named `name` in the fake agent's JSON Lines log at `log`, in order.
std::vector<nlohmann::ordered_json> agent_events(const std::string& log, const std::string& name);

// The JSON document a hook wrote to `file`, once it is there whole (ends in a line feed); null
// when it has not appeared within `seconds`.
nlohmann::ordered_json written_json(const std::string& file, double seconds = 3.0);

// True when a process started as `program` (its first word's last path component) is in the
// foreground job of the terminal `terminal` ("/dev/pts/3"): a key typed there reaches it. A pane's
// launch holds its terminal from the moment its recording shell runs, before that shell has
// started the command; an interrupt pressed in between goes to the shell's trap, not to the
// command. (Reads /proc: Linux.)
bool runs_in_front(const std::string& terminal, const std::string& program);

// One tmux session of one pane on the sandbox's server, running an interactive bash.
class AgentPane {
public:
    explicit AgentPane(const Sandbox& sandbox) : sandbox_(sandbox) {}

    // Runs `command` from an interactive shell in a new pane of its own, as a launch script
    // would, with `environment` ("NAME=value") on top of the server's. Later calls act on it.
    // Returns false (with `error` set) when tmux could not make the pane.
    bool start(const std::string& command, const std::vector<std::string>& environment = {});

    void type(const std::string& text) const;
    void press(const std::string& key) const;
    // Delivers `text` as one bracketed paste, as the tool's prompt delivery does.
    void paste(const std::string& text) const;
    std::string screen() const;

    bool screen_shows(const std::string& text, double seconds = 3.0) const;
    bool ready(const std::string& glyph = "\u276f", double seconds = 3.0) const;
    // True once the pane's shell holds the terminal again: the program it ran has ended, so typed
    // text reaches the shell. (A program that has only cleared its prompt may still be running
    // its exit hooks and reading, and swallow whatever is typed.)
    bool back_at_shell(double seconds = 10.0) const;

    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

private:
    const Sandbox& sandbox_;
    std::string name_;
    std::string error_;
    int started_ = 0;
};

}  // namespace zembrel::testing
