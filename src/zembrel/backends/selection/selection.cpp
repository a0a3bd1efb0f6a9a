#include "zembrel/backends/selection/selection.hpp"

#include <cstdlib>

#include "zembrel/backends/gui_stub.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/strings.hpp"
#include "zembrel/config/config.hpp"

namespace zembrel::backends {

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The factory's piece for `what`, or BackendUnavailableError when this build has none.
template <class Function>
const Function& require(const Function& function, const char* what) {
    if (!function) throw BackendUnavailableError(std::string("No ") + what + " in this build");
    return function;
}

std::unique_ptr<TerminalBackend> select(const std::optional<std::string>& name, const BackendFactory& factory) {
    std::optional<std::string> requested = name ? name : env_value("ZEMBREL_TERMINAL");
    if (requested == "gui") return std::make_unique<GuiStubBackend>();
    if (requested == "hub") {
        const std::optional<std::string> inner = env_value("ZEMBREL_HUB_BACKEND");
        if (!inner || inner->empty()) {
            throw InvalidValue(
                "ZEMBREL_TERMINAL=hub requires ZEMBREL_HUB_BACKEND to name the inner terminal backend ('tmux' or "
                "'cmux').");
        }
        // A hub over a hub would select itself again without end.
        if (*inner == "hub") throw InvalidValue("ZEMBREL_HUB_BACKEND must name 'tmux' or 'cmux', not 'hub'");
        std::unique_ptr<TerminalBackend> inner_backend = select(inner, factory);
        return require(factory.make_hub, "hub backend")(std::move(inner_backend));
    }
    if (!requested) requested = require(factory.load_terminal_backend, "configuration reader")();
    if (requested == "tmux") {
        const auto [persist, interval] = require(factory.load_tmux_persistence, "configuration reader")();
        const std::string viewer = require(factory.load_tmux_viewer, "configuration reader")();
        return require(factory.make_tmux, "tmux backend")(
            {.viewer = viewer, .persist = persist, .persist_interval_minutes = interval});
    }
    if (requested == "cmux") return require(factory.make_cmux, "cmux backend")();
    throw InvalidValue(strings::unknown_message("terminal backend", *requested, "backends", config::TERMINAL_BACKENDS));
}

}  // namespace

std::unique_ptr<TerminalBackend> get_backend(const std::optional<std::string>& name, const BackendFactory& factory) {
    return select(name, factory);
}

std::unique_ptr<TerminalBackend> get_backend(const std::optional<std::string>& name) {
    return select(name, default_backend_factory());
}

}  // namespace zembrel::backends
