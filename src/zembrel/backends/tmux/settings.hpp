// The tmux backend's constructor settings, as backend selection reads them from the configuration.
#pragma once

#include <string>

namespace zembrel::backends {

// The tmux backend's constructor settings, read from the configuration.
struct TmuxSettings {
    std::string viewer = "ghostty";
    bool persist = true;
    long long persist_interval_minutes = 15;
    bool operator==(const TmuxSettings&) const = default;
};

}  // namespace zembrel::backends
