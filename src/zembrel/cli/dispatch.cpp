#include "zembrel/cli/dispatch.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "zembrel/backends/tmux/persist.hpp"
#include "zembrel/cli/command.hpp"
#include "zembrel/cli/workspace.hpp"
#include "zembrel/handoff/hook.hpp"
#include "zembrel/hooks/guard.hpp"
#include "zembrel/hooks/gui_notify.hpp"
#include "zembrel/hooks/observe.hpp"
#include "zembrel/maintenance/assets_sync.hpp"
#include "zembrel/maintenance/update.hpp"
#include "zembrel/messaging/ask.hpp"
#include "zembrel/messaging/message.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::cli::dispatch {

namespace {

// The Stop hook reads the environment and standard input, never its command line. A GUI peer, when
// the agent's host names one, hears of every stop and answers the GUI stub backend's.
int run_handoff(const std::vector<std::string>&) {
    handoff::HookServices services = handoff::default_hook_services();
    services.gui_request = [](std::string_view kind, const handoff::Payload& payload) {
        return hooks::gui_notify::request(kind, payload);
    };
    services.gui_notify = [](std::string_view kind, const handoff::Payload& payload) {
        hooks::gui_notify::notify(kind, payload);
    };
    services.revive_watchdog = [](const std::string& root, const std::string& instance, std::string_view backend_name) {
        workspace::_revive_watchdog(root, instance, backend_name);
    };
    return handoff::main(services);
}

int run_msg(const std::vector<std::string>& argv) { return messaging::msg::main(argv); }
int run_ask(const std::vector<std::string>& argv) { return messaging::ask::main(argv); }

int run_tmux_persist(const std::vector<std::string>& argv) {
    return backends::tmux::persist::main(std::vector<std::string>(argv.begin() + 1, argv.end()));
}

}  // namespace

const std::vector<Command>& commands() {
    // Built on first use, never at start-up: a hook process pays only for its own command.
    static const std::vector<Command> table{
        {"zembrel", "zembrel", &cli::main},
        {"sync-assets", "zembrel-sync-assets", &maintenance::assets_sync::main},
        {"handoff", "zembrel-handoff", &run_handoff},
        {"guard", "zembrel-guard", &hooks::guard::main},
        {"observe", "zembrel-observe", &hooks::observe::main},
        {"msg", "zembrel-msg", &run_msg},
        {"ask", "zembrel-ask", &run_ask},
        {"update", "zembrel-update", &maintenance::update::main},
        {"tmux-persist", "zembrel-tmux-persist", &run_tmux_persist},
    };
    return table;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("error: zembrel: missing dispatch token\n", stderr);
        return 1;
    }
    const std::string_view token = argv[1];
    for (const Command& command : commands()) {
        if (command.token != token) continue;
        std::vector<std::string> args{std::string(command.program)};
        args.insert(args.end(), argv + 2, argv + argc);
        return command.run(args);
    }
    const std::string line = "error: zembrel: unknown dispatch token " + pyfmt::repr(token) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
}

}  // namespace zembrel::cli::dispatch
