#include "zembrel/backends/tmux/data_home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "zembrel/support/files.hpp"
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

void make_private_dirs(const std::string& dir) {
    const std::string& top = paths().tmux_data_dir;
    // The data home above is made as any directory is; from the tmux data directory down, each
    // is made owner-only (mkdir's mode is narrowed by the umask only, never widened).
    files::make_dirs(paths::dirname(top));
    files::make_dirs(dir, PRIVATE_DIR_MODE);
    // Directories made by earlier versions, or before this rule, are narrowed here.
    for (std::string path = dir;; path = paths::dirname(path)) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) != PRIVATE_DIR_MODE) {
            ::chmod(path.c_str(), PRIVATE_DIR_MODE);
        }
        if (path == top || path.size() <= top.size()) break;
    }
}

void forget_paths() {
    Resolved& state = resolved();
    const std::lock_guard lock(state.mutex);
    state.current = nullptr;
}

}  // namespace zembrel::backends::tmux::persist
