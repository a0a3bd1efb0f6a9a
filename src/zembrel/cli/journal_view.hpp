// `zembrel journal [--root DIR] [--instance NAME]`: a session's event journal, one line per event.
// Without --instance, the project's own session directory (never the latest instance). Reads only.
#pragma once

#include "zembrel/cli/console.hpp"
#include "zembrel/support/argparse.hpp"

namespace zembrel::cli {

void _run_journal_command(const argparse::Namespace& args, Console& console);

}  // namespace zembrel::cli
