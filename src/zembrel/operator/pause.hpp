// `zembrel pause <role>` and `zembrel unpause <role>`: the role's pause marker
// "<session dir>/<role>.paused", which tells the watchdog to leave the role's pane alone and the
// status board to list the role as waiting on the user. Its readers only test that it exists;
// its text (the time and the user's reason) is for people. Without --instance both address the
// flat session directory. Nothing checks that a workspace or a pane exists.
#pragma once

#include <string>
#include <string_view>

#include "zembrel/support/argparse.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::operator_ {

// The marker's content: the epoch time as Python writes a float, a blank and the reason, right-
// stripped, then a line feed ("1700000000.5\n" without a reason).
std::string pause_marker_text(double now, std::string_view reason);

// Writes the marker (replaced whole; a link there is replaced, never written through) and logs
// the confirmation. A marker that cannot be written is an error of the command (OsError).
void _run_pause_command(const argparse::Namespace& args, clock::Clock& clock = clock::real());

// Removes the marker when there is one and logs the confirmation either way.
void _run_unpause_command(const argparse::Namespace& args);

}  // namespace zembrel::operator_
