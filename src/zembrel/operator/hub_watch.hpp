// `zembrel hub watch`: the companion view of a hub workspace. It follows whichever headless
// worker started last among those running, marks each change of worker with a banner in that
// role's theme colour, prints the worker's stream events coloured by kind, follows the watched
// role into its next run, and marks the moment the watched worker stops. Runs until Ctrl-C.
// Reads only the workers' state and log files (it may create the session's workers directory).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "zembrel/backends/themes.hpp"
#include "zembrel/operator/view_loop.hpp"
#include "zembrel/support/argparse.hpp"

namespace zembrel::operator_ {

inline constexpr std::string_view ANSI_RESET = "\x1b[0m";
inline constexpr std::string_view ANSI_DIM = "\x1b[2m";
inline constexpr std::string_view ANSI_BOLD = "\x1b[1m";

// "\x1b[38;2;<r>;<g>;<b>m", the 24-bit foreground colour.
std::string _ansi_fg(const backends::themes::RGB& rgb);

// A themed role: a line feed, then " <text> " bold black on the role's accent; a role without a
// theme: "── <text> ──" without colour.
std::string _role_banner(std::string_view role, std::string_view text);

// One event line of `kind` ("text", "tool", "result", "done") in the role's colours: "[tool] "
// in the accent, faint; a result faint; "[done] " bright and bold; text bright. Unchanged for a
// role without a theme.
std::string _colorize_event(std::string_view role, std::string_view kind, std::string_view text);

// The handler (--root, --instance); an instance that is no plain name is refused (status 1).
void _run_hub_watch_command(const argparse::Namespace& args, std::ostream& out, const ViewLoop& loop);

// The passes, until the loop is stopped.
void _watch_loop(const std::string& root, const std::string& instance, std::ostream& out, const ViewLoop& loop);

}  // namespace zembrel::operator_
