/*
 * Holds one process-wide table of home paths behind a mutex: default_home fills a slot on first
 * request and forget_homes empties them all.
 */
#include "zembrel/agents/homes.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "zembrel/support/paths.hpp"

namespace zembrel::agents {

namespace {

struct Taken {
    std::mutex mutex;
    // Indexed by the enumerator's value, so the size must grow with AgentHome; at() throws for a
    // value outside it.
    std::array<std::optional<std::string>, 3> homes;
};

Taken& taken() {
    static Taken instance;
    return instance;
}

const char* directory_name(AgentHome which) {
    switch (which) {
        case AgentHome::claude: return ".claude";
        case AgentHome::codex: return ".codex";
        case AgentHome::cursor: return ".cursor";
    }
    return "";
}

}  // namespace

std::string default_home(AgentHome which) {
    Taken& state = taken();
    const std::lock_guard lock(state.mutex);
    std::optional<std::string>& home = state.homes.at(static_cast<std::size_t>(which));
    if (!home) home = paths::join(paths::home_dir(), directory_name(which));
    // Returned as a copy made under the lock, so a later forget_homes cannot invalidate it.
    return *home;
}

void forget_homes() {
    Taken& state = taken();
    const std::lock_guard lock(state.mutex);
    state.homes.fill(std::nullopt);
}

}  // namespace zembrel::agents
