/*
 * Turns a backend name into one newly built backend. The public functions pack their arguments
 * into a request and hand it to `select`, which settles the name first and then reads only the
 * settings that name needs, so an explicit "cmux" never touches the configuration. Hub mode runs
 * `select` a second time for the inner backend and wraps the result. Any function of the factory
 * may be empty, so each is tested just before its call.
 */
#include "zembrel/backends/selection/selection.hpp"

#include <cstdlib>

#include "zembrel/backends/gui_stub.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/strings.hpp"
#include "zembrel/config/config.hpp"

namespace zembrel::backends {

namespace {

// A variable that is set but empty gives an empty text, not nullopt, so an empty ZEMBREL_TERMINAL
// still counts as a choice and keeps the configuration from being read.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The factory's piece for `what`, or BackendUnavailableError when this build has none.
template <class Function>
const Function& require(const Function& function, const char* what) {
    // Calling an empty std::function would throw std::bad_function_call, which says nothing about
    // what is absent.
    if (!function) throw BackendUnavailableError(std::string("No ") + what + " in this build");
    return function;
}

// The constructor of the backend `name`, or BackendUnavailableError saying how to choose one this
// build has: a user who never chose cmux (it is the macOS default) must learn where the choice is.
template <class Function>
const Function& require_backend(const Function& function, const std::string& name, const BackendFactory& factory) {
    if (function) return function;
    std::string advice;
    if (name == "hub") {
        advice = "run without --hub (ZEMBREL_TERMINAL=hub asks for it too)";
    } else {
        // The advice names the other backend only if the factory can make it. For "cmux" with
        // make_tmux present the user is told about --tmux; with neither present the message ends
        // without advice.
        const std::string other = name == "tmux" ? "cmux" : "tmux";
        const bool has_other = other == "tmux" ? static_cast<bool>(factory.make_tmux) : static_cast<bool>(factory.make_cmux);
        if (!has_other) throw BackendUnavailableError("No " + name + " backend in this build");
        advice = "choose the " + other + " backend with --" + other + ", ZEMBREL_TERMINAL=" + other +
                 " or 'zembrel config set terminal.backend " + other + "'";
    }
    throw BackendUnavailableError("No " + name + " backend in this build; " + advice);
}

std::unique_ptr<TerminalBackend> select(const SelectionRequest& request, const BackendFactory& factory) {
    std::optional<std::string> requested = request.name ? request.name : env_value("ZEMBREL_TERMINAL");
    // An empty optional equals no text, so an unset name passes this test and the next and reaches
    // the configuration.
    if (requested == "gui") return std::make_unique<GuiStubBackend>();
    if (requested == "hub") {
        const std::optional<std::string> inner =
            request.hub_backend ? request.hub_backend : env_value("ZEMBREL_HUB_BACKEND");
        if (!inner || inner->empty()) {
            throw InvalidValue(
                "ZEMBREL_TERMINAL=hub requires ZEMBREL_HUB_BACKEND to name the inner terminal backend ('tmux' or "
                "'cmux').");
        }
        // A hub over a hub would select itself again without end.
        if (*inner == "hub") throw InvalidValue("ZEMBREL_HUB_BACKEND must name 'tmux' or 'cmux', not 'hub'");
        // The inner name goes in as an explicit one, so this call does not read ZEMBREL_TERMINAL,
        // which may still say "hub". The inner backend is built before make_hub is tested, so its
        // errors come first.
        std::unique_ptr<TerminalBackend> inner_backend =
            select({.name = inner, .server_environment = request.server_environment}, factory);
        return require_backend(factory.make_hub, "hub", factory)(std::move(inner_backend));
    }
    // Read after the gui and hub tests, so the configuration can lead only to tmux or cmux; any
    // other text from it ends in the InvalidValue below.
    if (!requested) requested = require(factory.load_terminal_backend, "configuration reader")();
    if (requested == "tmux") {
        // Both readers run before make_tmux is tested, so a configuration error is reported ahead
        // of an absent backend.
        const auto [persist, interval] = require(factory.load_tmux_persistence, "configuration reader")();
        const std::string viewer = require(factory.load_tmux_viewer, "configuration reader")();
        return require_backend(factory.make_tmux, "tmux", factory)(
            {.viewer = viewer,
             .persist = persist,
             .persist_interval_minutes = interval,
             .server_environment = request.server_environment});
    }
    if (requested == "cmux") return require_backend(factory.make_cmux, "cmux", factory)();
    throw InvalidValue(strings::unknown_message("terminal backend", *requested, "backends", config::TERMINAL_BACKENDS));
}

}  // namespace

// The request has no inner backend, so hub mode takes it from ZEMBREL_HUB_BACKEND.
std::unique_ptr<TerminalBackend> get_backend(const std::optional<std::string>& name, const BackendFactory& factory) {
    return select({.name = name}, factory);
}

std::unique_ptr<TerminalBackend> get_backend(const std::optional<std::string>& name) {
    return select({.name = name}, default_backend_factory());
}

std::unique_ptr<TerminalBackend> select_backend(const SelectionRequest& request, const BackendFactory& factory) {
    return select(request, factory);
}

}  // namespace zembrel::backends
