// The configuration readers and backend constructors that get_backend uses in this build. Kept
// apart from the selection rules so that each backend joins the table in one place.
#include "zembrel/backends/selection/selection.hpp"
#include "zembrel/backends/cmux/backend.hpp"
#include "zembrel/backends/hub/backend.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/config/config.hpp"

namespace zembrel::backends {

const BackendFactory& default_backend_factory() {
    static const BackendFactory factory{
        .load_terminal_backend = [] { return config::load_terminal_backend(); },
        .load_tmux_viewer = [] { return config::load_tmux_viewer(); },
        .load_tmux_persistence =
            [] {
                const config::TmuxPersistence persistence = config::load_tmux_persistence();
                return std::pair{persistence.persist, persistence.interval_minutes};
            },
        .make_tmux = [](const TmuxSettings& settings) -> std::unique_ptr<TerminalBackend> {
            return std::make_unique<tmux::TmuxBackend>(settings);
        },
        .make_cmux = []() -> std::unique_ptr<TerminalBackend> { return std::make_unique<cmux::CmuxBackend>(); },
        .make_hub = [](std::unique_ptr<TerminalBackend> inner) -> std::unique_ptr<TerminalBackend> {
            return std::make_unique<hub::HubBackend>(std::move(inner));
        },
    };
    return factory;
}

}  // namespace zembrel::backends
