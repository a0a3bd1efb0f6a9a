#include "zembrel/operator/pause.hpp"

#include "zembrel/operator/arguments.hpp"
#include "zembrel/operator/target.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::operator_ {

std::string pause_marker_text(double now, std::string_view reason) {
    return pyfmt::rstrip(pyfmt::float_repr(now) + " " + std::string(reason)) + "\n";
}

void _run_pause_command(const argparse::Namespace& args, clock::Clock& clock) {
    const std::string root = resolve_root(args.text("root"));
    // The live workspace's session, where the watchdog and the status board look for the marker.
    const state::Instance instance = target_session(root, args.optional_text("instance"), Use::change);
    const std::string& role = args.text("role");
    const std::string reason = args.optional_text("reason").value_or("");
    // The session directory may be the legacy one inside the project: write_state_file replaces a
    // link found at the marker's name instead of following it.
    state::write_state_file(state::paused_marker_path(root, role, instance), pause_marker_text(clock.wall(), reason));
    logger().info(pyfmt::format(
        "'%s' is now paused - the watchdog won't flag it as stalled/idle/limited until you run 'zembrel unpause %s'.",
        {role, role}));
}

void _run_unpause_command(const argparse::Namespace& args) {
    const std::string root = resolve_root(args.text("root"));
    // A workspace that has ended may still hold the marker: its latest session is looked at too.
    const state::Instance instance =
        target_session(root, args.optional_text("instance"), Use::change, /*past_ok=*/true);
    const std::string& role = args.text("role");
    if (!files::remove_if_exists(state::paused_marker_path(root, role, instance))) {
        logger().info(pyfmt::format("'%s' was not paused - nothing changed.", {role}));
        return;
    }
    logger().info(pyfmt::format("'%s' is no longer paused.", {role}));
}

}  // namespace zembrel::operator_
