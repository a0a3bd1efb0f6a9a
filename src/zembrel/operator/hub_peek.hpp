// `zembrel hub peek <role>`: what one headless worker of a hub workspace has been doing, from its
// stream log: the last --lines displayable events and a trailer, or with -f/--follow every event
// of the current log and then its growth, like `tail -f`, moving on to the worker's next log
// when it is started again and ending a few seconds after its state shows it stopped. Reads only
// the worker's state and log files (it may create the session's workers directory), so it runs
// beside live workers.
#pragma once

#include <iosfwd>
#include <string>

#include "zembrel/operator/view_loop.hpp"
#include "zembrel/support/argparse.hpp"

namespace zembrel::operator_ {

// Seconds a follow goes on after the worker's state first shows it is not running.
inline constexpr double PEEK_FOLLOW_GRACE_SECONDS = 3.0;

// The handler (role, --root, --instance, --lines, --follow). A role or instance that is no plain
// name is refused (status 1); a role that never ran gets "No stream log yet ..." (status 0).
void _run_hub_peek_command(const argparse::Namespace& args, std::ostream& out, const ViewLoop& loop);

// The follow: from offset 0 of `initial_log`, until the worker has stopped for more than the
// grace ("--- <role>: <status> ---") or the loop is stopped (nothing more printed).
void _follow_hub_peek(const std::string& root, const std::string& role, const std::string& instance,
                      const std::string& initial_log, std::ostream& out, const ViewLoop& loop);

}  // namespace zembrel::operator_
