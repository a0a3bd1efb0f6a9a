#include "zembrel/cli/status_view.hpp"

#include <exception>

#include "zembrel/backends/common/presence.hpp"
#include "zembrel/backends/common/start_check.hpp"
#include "zembrel/cli/workspace.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/status/board.hpp"
#include "zembrel/status/collect.hpp"
#include "zembrel/status/render.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::cli {

namespace {

const log::Logger& status_logger() {
    static const log::Logger instance("zembrel.cli");
    return instance;
}

// A launch that waited on the user (trusting the folder, signing in) comes up once answered, and
// may take no prompt for a long while: until the watchdog or a re-attach clears its record, its
// pane says it runs. Costs nothing unless a recorded agent is present.
void drop_agents_up_since(status::Status& board, std::string_view root, const state::Instance& instance,
                          const PaneLookup& panes) {
    if (!panes || !instance) return;
    std::unique_ptr<backends::TerminalBackend> backend;
    bool looked_up = false;
    std::erase_if(board.stalled, [&](const status::Item& item) {
        if (item.evidence != backends::common::not_running_marker_path(root, item.role, instance) ||
            !backends::common::agent_present(root, instance, item.role)) {
            return false;
        }
        if (!looked_up) {
            looked_up = true;
            try {
                backend = panes();
            } catch (const std::exception& error) {
                status_logger().debug(std::string("No backend to look at the panes with: ") + error.what());
            }
        }
        return backend && workspace::agent_up(*backend, root, *instance, item.role);
    });
}

}  // namespace

int _run_status_command(const argparse::Namespace& args, Console& console, const PaneLookup& panes) {
    const std::string root = paths::abspath(paths::expanduser(args.text("root")));
    // A mistyped folder would otherwise read as a quiet project: "Nothing in flight".
    if (!files::is_dir(root)) {
        status_logger().error("Cannot show the status of '" + root + "': " +
                       (files::exists(root) ? "not a directory" : "no such directory") +
                       " (run zembrel status in the project folder, or name it with --root)");
        throw ExitRequest{1};
    }
    // Only an absent option asks for the latest session; a given empty name is the project's own
    // session directory, and a given name with no directory reads as an empty board.
    state::Instance instance = args.optional_text("instance");
    if (!instance) instance = status::latest_instance(root);
    status::Status board = status::collect(root, instance);
    drop_agents_up_since(board, root, instance, panes);
    if (args.flag("status_json")) {
        status::write_json(console.out(), board);
    } else {
        status::write_board(console.out(), board);
    }
    return board.needs_attention() ? 1 : 0;
}

}  // namespace zembrel::cli
