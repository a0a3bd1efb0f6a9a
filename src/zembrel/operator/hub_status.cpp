/*
 * Sends a hub command to the view it names and prints the one-line status of the workers. The
 * handlers share the parsed arguments and the output stream; only the two long-running views also
 * get a loop that an interrupt can stop. The status view finds its session through target_session
 * and leaves both the list of roles and the wording of each line to the headless manager.
 */
#include "zembrel/operator/hub_status.hpp"

#include "zembrel/headless/manager.hpp"
#include "zembrel/operator/arguments.hpp"
#include "zembrel/operator/target.hpp"
#include "zembrel/operator/hub_peek.hpp"
#include "zembrel/operator/hub_statusline.hpp"
#include "zembrel/operator/hub_watch.hpp"
#include "zembrel/operator/view_loop.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/operator/log_tail.hpp"

namespace zembrel::operator_ {

void _run_hub_command(const argparse::Namespace& args, std::ostream& out) {
    const std::optional<std::string> view = args.optional_text("hub_command");
    if (!view) {
        logger().error("Usage: zembrel hub status | peek <role> | watch | statusline");
        throw ExitRequest{1};
    }
    if (*view == "status") return _run_hub_status_command(args, out);
    if (*view == "peek" || *view == "watch") {
        // Ctrl-C ends the long-running views quietly, with status 0.
        const InterruptibleView interruptible;
        // The handler returns before `interruptible` is destroyed, so the loop it was given
        // outlasts its use.
        if (*view == "peek") return _run_hub_peek_command(args, out, interruptible.loop());
        return _run_hub_watch_command(args, out, interruptible.loop());
    }
    if (*view == "statusline") return _run_hub_statusline_command(args, out);
    // The parser admits no other view; a caller that built its own options learns of it.
    logger().error("zembrel hub " + *view + " is not available in this build yet");
    throw ExitRequest{1};
}

void _run_hub_status_command(const argparse::Namespace& args, std::ostream& out) {
    const std::string root = resolve_root(args.text("root"));
    // When no session applies, the manager is asked with an empty instance instead of the command
    // being refused.
    const std::string instance = target_session(root, args.optional_text("instance"), Use::view).value_or("");
    headless::HeadlessWorkerManager manager;
    const std::vector<std::string> roles = manager.known_roles(root, instance);
    if (roles.empty()) {
        out << "No headless workers found for this workspace yet.\n";
        return;
    }
    for (const std::string& role : roles) {
        // A status line is cleaned like a log event, so it stays on one terminal line.
        out << terminal_safe(manager.status_line({.root = root, .instance = instance, .role = role})) << "\n";
    }
}

}  // namespace zembrel::operator_
