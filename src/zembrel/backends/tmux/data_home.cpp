#include "zembrel/backends/tmux/data_home.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "zembrel/support/paths.hpp"

namespace zembrel::backends::tmux::persist {

DataHome data_home_at(const std::string& data_home) {
    DataHome home;
    home.data_home = data_home;
    home.plugins_dir = paths::join(data_home, "tmux-plugins");
    home.tmux_data_dir = paths::join(data_home, "tmux");
    home.conf_path = paths::join(home.tmux_data_dir, "zembrel.tmux.conf");
    home.tags_dir = paths::join(home.tmux_data_dir, "tags");
    home.last_tags_path = paths::join(home.tags_dir, "last.json");
    home.rehydrated_marker = paths::join(home.tmux_data_dir, "rehydrated-at");
    home.resurrect_entry = paths::join(home.plugins_dir, "resurrect", "resurrect.tmux");
    home.continuum_entry = paths::join(home.plugins_dir, "continuum", "continuum.tmux");
    return home;
}

std::string data_home_from_env() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const std::string base = (xdg != nullptr && *xdg != '\0') ? std::string(xdg) : paths::expanduser("~/.local/share");
    return paths::join(base, "zembrel");
}

namespace {

struct Resolved {
    std::mutex mutex;
    const DataHome* current = nullptr;
    // Every data home handed out, so that a reference taken before forget_paths() stays valid.
    std::vector<std::unique_ptr<const DataHome>> handed_out;
};

Resolved& resolved() {
    static Resolved instance;
    return instance;
}

}  // namespace

const DataHome& paths() {
    Resolved& state = resolved();
    const std::lock_guard lock(state.mutex);
    if (state.current == nullptr) {
        state.handed_out.push_back(std::make_unique<const DataHome>(data_home_at(data_home_from_env())));
        state.current = state.handed_out.back().get();
    }
    return *state.current;
}

void forget_paths() {
    Resolved& state = resolved();
    const std::lock_guard lock(state.mutex);
    state.current = nullptr;
}

}  // namespace zembrel::backends::tmux::persist
