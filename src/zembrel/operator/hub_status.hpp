// `zembrel hub <view>`: read-only views of a hub workspace's headless workers. The dispatcher
// hands the parsed arguments to the view's handler; `status` prints one line per worker. Views
// read worker files only; the one thing they may create is the session's empty `workers`
// directory. Refusals are logged on "zembrel.cli" and end with ExitRequest{1}.
#pragma once

#include <ostream>
#include <string>

#include "zembrel/support/argparse.hpp"

namespace zembrel::operator_ {

// Runs the view `hub_command` names; with none, logs "Usage: zembrel hub status | peek <role> |
// watch | statusline" and ends with status 1.
void _run_hub_command(const argparse::Namespace& args, std::ostream& out);

// One status line per known worker, in role-name order, or "No headless workers found for this
// workspace yet."
void _run_hub_status_command(const argparse::Namespace& args, std::ostream& out);

}  // namespace zembrel::operator_
