// `zembrel --restore`: lists every workspace on the tool's tmux server (running, or brought back
// after a reboot) and offers to open a viewer attached to one of them. Works on tmux alone,
// whatever backend the configuration or the command line chooses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zembrel/cli/console.hpp"
#include "zembrel/cli/services.hpp"

namespace zembrel::cli {


// Lists the workspaces through the services' own tmux backend, asks which one to open and opens
// a viewer on it (off macOS: attaches this terminal to it when standard input and output are
// terminals, ending with tmux's status, else logs the attach command). A preflight refusal ends
// with its own ExitRequest; any other failure of the listing logs "Failed to list restorable tmux
// sessions" and ends with ExitRequest{1}.
void _run_restore_listing(const Services& services);

// "[<n>] <session>  root=<workspace>  roles=<roles>", numbered from 1.
void _print_restorable(const std::vector<RestorableWorkspace>& entries, std::ostream& out);

// The entry the user picks, or none: nothing is asked unless standard input is a terminal; one
// entry is a [Y/n] question, several a number; a bad answer is reported and not asked again.
std::optional<RestorableWorkspace> _prompt_selection(const std::vector<RestorableWorkspace>& entries,
                                                     Console& console);

}  // namespace zembrel::cli
