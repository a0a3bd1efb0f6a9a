// `zembrel hub statusline`: the hub roster (mcp/statusline) for the entry agent's status line,
// which the agent runs over and over with the entry pane's environment. Prints the roster and a
// line feed, or nothing at all when the session has no workers.
#pragma once

#include <ostream>

#include "zembrel/support/argparse.hpp"

namespace zembrel::operator_ {

void _run_hub_statusline_command(const argparse::Namespace& args, std::ostream& out);

}  // namespace zembrel::operator_
