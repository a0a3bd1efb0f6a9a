// `zembrel status [--root DIR] [--instance NAME] [--json]`: the status board of one session, as
// text or as the one-line JSON document, with the exit status saying whether something waits on
// the user or is stalled. Reads only.
#pragma once

#include <functional>
#include <memory>

#include "zembrel/backends/base.hpp"
#include "zembrel/cli/console.hpp"
#include "zembrel/support/argparse.hpp"

namespace zembrel::cli {

// The backend that looks at a workspace's panes; it may throw when there is none to be had.
using PaneLookup = std::function<std::unique_ptr<backends::TerminalBackend>()>;

// Prints the board of the named instance (when --instance is not given at all: the most recently
// active session, else the project's own session directory) and returns 1 when it needs
// attention, else 0. A role the board would call not running whose agent has come up since (its
// pane, found through `panes`, shows it at its prompt) is left off; nothing is written.
int _run_status_command(const argparse::Namespace& args, Console& console, const PaneLookup& panes = {});

}  // namespace zembrel::cli
