// The operator subcommands that change the user's files: `config set`, `reset` (templates.toml
// back to a fresh install) and `gc` (project state directories whose project is gone); and the
// read-only `deferrals` audit. Thin
// front-ends over the configuration layer and the state layout: they decide what to print, when
// to ask and the exit status. Reports go to the console; refusals are logged on "zembrel.cli" and
// end with ExitRequest{1}.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zembrel/cli/console.hpp"
#include "zembrel/config/records.hpp"
#include "zembrel/support/argparse.hpp"

namespace zembrel::cli {

void _run_config_command(const argparse::Namespace& args);
void _run_reset_command(const argparse::Namespace& args, Console& console);
// `gc` first lists the stale temporary files that killed writers left in the state home and the
// configuration directory and removes them (not on --dry-run; no question asked: they are ours
// by name and nothing will ever publish them), then handles orphaned project state directories.
void _run_gc_command(const argparse::Namespace& args, Console& console);
// `deferrals [slug] [--root R]`: the deferrals audit of one run or of every run, and a line feed.
void _run_deferrals_command(const argparse::Namespace& args, Console& console);

// "Templates removed: ..." and "Role commands changed: ..." of a reset plan.
void _print_reset_summary(const config::ResetPlan& plan, std::ostream& out);

// The bytes of the files below `directory`, links followed to their files; directories (and links
// to them) are not entered twice nor sized, and whatever cannot be read adds nothing.
std::uintmax_t tree_size(const std::string& directory);

}  // namespace zembrel::cli
