// `zembrel memory [--root DIR] [--record SUMMARY] [--body TEXT] [--source TEXT] [--forget SLUG]`:
// forgets one fact, records one, or lists them (the first that applies). Every message goes to
// standard output and the status is 0, a failed write included.
#pragma once

#include "zembrel/cli/console.hpp"
#include "zembrel/support/argparse.hpp"

namespace zembrel::cli {

void _run_memory_command(const argparse::Namespace& args, Console& console);

}  // namespace zembrel::cli
