/*
 * Builds the ordered names and values exported to an agent, and finds the session's state folder
 * again for a process that inherited them. pane_environment takes the list from pane_variables and
 * appends a PATH that pane_search_path derives from this process's own. The two directions meet in
 * a pair of names: ENV_ROOT carries the resolved working tree and ENV_ORIGIN_ROOT the folder
 * passed in, which pane_state_root prefers.
 */
#include "zembrel/backends/common/pane_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "zembrel/agents/registry.hpp"
#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::backends::common {

namespace {

const char* switch_value(bool on) { return on ? "1" : "0"; }

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// An empty value counts as unset, so pane_state_root falls through to its next variable instead of
// returning an empty path.
std::optional<std::string> set_and_not_empty(const EnvLookup& getenv, const char* name) {
    std::optional<std::string> value = getenv(name);
    if (value && value->empty()) value.reset();
    return value;
}

// The search path of a process started without one.
constexpr std::string_view FALLBACK_SEARCH_PATH = "/usr/bin:/bin";

}  // namespace

PaneEnvironment pane_variables(const PaneEnvironmentArgs& args) {
    const std::string workdir = state::resolve_root(args.root, args.instance);
    const std::string marker_dir = state::session_marker_dir(args.root, args.instance);
    std::string agent_name;
    if (args.agent_name && !args.agent_name->empty()) {
        agent_name = *args.agent_name;
    } else {
        agent_name = std::string(agents::get_agent()->name());
    }
    PaneEnvironment env{
        {ENV_ROOT, workdir},
        {ENV_ORIGIN_ROOT, args.root},
        {ENV_ROLE, args.role},
        {ENV_INSTANCE, args.instance},
        {ENV_MARKER_DIR, marker_dir},
        {ENV_MAX_ITEMS, std::to_string(args.max_items)},
        {ENV_THINK, switch_value(args.think)},
        {ENV_SAVER, switch_value(args.saver)},
        {ENV_TERMINAL, args.backend_name},
    };
    if (args.hub_backend) env.emplace_back(ENV_HUB_BACKEND, *args.hub_backend);
    env.emplace_back(ENV_AGENT, agent_name);
    return env;
}

PaneEnvironment pane_environment(const PaneEnvironmentArgs& args) {
    PaneEnvironment env = pane_variables(args);
    env.emplace_back("PATH", pane_search_path(process_env("PATH").value_or(""), platform::self_invocation::launcher_dir()));
    return env;
}

// With launcher directory "/opt/z", "/usr/bin:/opt/z" comes back unchanged, its order kept, while
// "/usr/bin" becomes "/opt/z:/usr/bin". Normalized forms serve the comparison alone; the directory
// is prepended as given.
std::string pane_search_path(const std::string& current, const std::string& launcher_dir) {
    const std::string path = current.empty() ? std::string(FALLBACK_SEARCH_PATH) : current;
    const std::string wanted = paths::normpath(launcher_dir);
    std::size_t start = 0;
    while (start <= path.size()) {
        // For the last entry find returns npos, which min clamps to the length; start then becomes
        // size + 1 and ends the loop.
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string entry = path.substr(start, end - start);
        if (!entry.empty() && paths::normpath(entry) == wanted) return path;
        start = end + 1;
    }
    return launcher_dir + ":" + path;
}

std::optional<std::string> pane_state_root(const EnvLookup& getenv) {
    if (std::optional<std::string> origin = set_and_not_empty(getenv, ENV_ORIGIN_ROOT)) return origin;
    return set_and_not_empty(getenv, ENV_ROOT);
}

std::optional<std::string> pane_state_root() { return pane_state_root(process_env); }

}  // namespace zembrel::backends::common
