// The tmux backend's constructor settings, as backend selection reads them from the configuration.
#pragma once

#include <map>
#include <string>

namespace zembrel::backends {

// The tmux backend's constructor settings: what the configuration says, and the start's time-out.
struct TmuxSettings {
    std::string viewer = "ghostty";
    bool persist = true;
    long long persist_interval_minutes = 15;
    // Variables the run hands the tmux server it may start, over this process's own environment:
    // a server inherits its first client's environment and passes it on to every pane.
    std::map<std::string, std::string> server_environment{};
    // How long the start waits for `tmux -V` before it gives up on a hung tmux.
    double version_timeout_seconds = 5.0;
    bool operator==(const TmuxSettings&) const = default;
};

}  // namespace zembrel::backends
