// `zembrel status [--root DIR] [--instance NAME] [--json]`: the status board of one session, as
// text or as the one-line JSON document, with the exit status saying whether something waits on
// the user or is stalled. Reads only.
#pragma once

#include "zembrel/cli/console.hpp"
#include "zembrel/support/argparse.hpp"

namespace zembrel::cli {

// Prints the board of the named instance (when --instance is not given at all: the most recently
// active session, else the project's own session directory) and returns 1 when it needs
// attention, else 0.
int _run_status_command(const argparse::Namespace& args, Console& console);

}  // namespace zembrel::cli
