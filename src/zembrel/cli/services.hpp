// The main command's outside world: the backends it builds with, the restore listing's own tmux
// backend and lister, and the console. default_services() (in command.hpp) is the real one;
// tests hand in their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/backends/selection/selection.hpp"
#include "zembrel/cli/console.hpp"

namespace zembrel::cli {

// One tmux session that carries workspace panes, as the backend lists them.
using RestorableWorkspace = backends::WorkspaceListing;

// What the main command reaches the outside world through; default_services() is the real one.
struct Services {
    // A backend as backends::select_backend chooses it: by name; none: ZEMBREL_TERMINAL, then the
    // configuration.
    std::function<std::unique_ptr<backends::TerminalBackend>(const backends::SelectionRequest&)> get_backend;
    // The restore listing's own tmux backend, and the workspaces it lists from inside its run.
    std::function<std::unique_ptr<backends::TerminalBackend>()> restore_backend;
    std::function<std::vector<RestorableWorkspace>(backends::TerminalBackend&)> list_restorable;
    Console* console = nullptr;
};

}  // namespace zembrel::cli
