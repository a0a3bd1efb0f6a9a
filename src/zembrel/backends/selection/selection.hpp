// Backend selection: the one place where a process turns a backend name into a backend. The
// choice follows the tool's precedence: an explicit name, then ZEMBREL_TERMINAL, then the user's
// configuration, then the built-in default. Pane launch writes the building backend's name into
// every pane as ZEMBREL_TERMINAL, so hooks and helpers started in a pane select the backend that
// built it whatever the configuration says meanwhile.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zembrel/backends/base.hpp"
#include "zembrel/backends/tmux/settings.hpp"

namespace zembrel::backends {

// What selection needs from the configuration layer and from the concrete backends. The real
// wiring is default_backend_factory(); tests hand in their own.
struct BackendFactory {
    // The configured backend name ("tmux" or "cmux"); raises the configuration's own errors.
    std::function<std::string()> load_terminal_backend;
    std::function<std::string()> load_tmux_viewer;
    // (persist, persist_interval_minutes)
    std::function<std::pair<bool, long long>()> load_tmux_persistence;
    std::function<std::unique_ptr<TerminalBackend>(const TmuxSettings&)> make_tmux;
    std::function<std::unique_ptr<TerminalBackend>()> make_cmux;
    // Wraps the inner backend so that only the entry role has a pane.
    std::function<std::unique_ptr<TerminalBackend>(std::unique_ptr<TerminalBackend>)> make_hub;
};

// The configuration readers and backend constructors of this build.
const BackendFactory& default_backend_factory();

// A new backend, chosen by `name` when given (the empty text counts as a name), else by
// ZEMBREL_TERMINAL when set (empty counts), else by the configuration:
//   "gui"  the GUI stub;
//   "hub"  the hub backend over the backend that ZEMBREL_HUB_BACKEND names, chosen the same way;
//          InvalidValue when that is unset or empty, or names "hub" itself;
//   "tmux" a tmux backend with the configured viewer and persistence;
//   "cmux" a cmux backend;
//   else   InvalidValue "Unknown terminal backend '<name>'. Known backends: tmux, cmux".
// Names match exactly. Only the chosen backend is constructed; nothing is cached. Errors of the
// configuration readers pass through. A backend this build lacks is BackendUnavailableError
// "No <name> backend in this build; <how to choose another>".
std::unique_ptr<TerminalBackend> get_backend(const std::optional<std::string>& name = std::nullopt);
std::unique_ptr<TerminalBackend> get_backend(const std::optional<std::string>& name, const BackendFactory& factory);

// What a build that made its own choices asks of the selection: the backend name (none: as
// get_backend), the hub's inner backend when the build chose hub mode itself (none:
// ZEMBREL_HUB_BACKEND), and the variables it hands the terminal server the backend may start.
struct SelectionRequest {
    std::optional<std::string> name{};
    std::optional<std::string> hub_backend{};
    std::map<std::string, std::string> server_environment{};
};

// get_backend for a request: the same choices and errors.
std::unique_ptr<TerminalBackend> select_backend(const SelectionRequest& request, const BackendFactory& factory);

}  // namespace zembrel::backends
