#include "zembrel/cli/status_view.hpp"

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

}  // namespace

int _run_status_command(const argparse::Namespace& args, Console& console) {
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
    const status::Status board = status::collect(root, instance);
    if (args.flag("status_json")) {
        status::write_json(console.out(), board);
    } else {
        status::write_board(console.out(), board);
    }
    return board.needs_attention() ? 1 : 0;
}

}  // namespace zembrel::cli
