// How the tool runs its own main command: the argument prefix that other processes (the agents'
// MCP server entry, the hub status line, the watchdog) are started with.
#pragma once

#include <string>
#include <vector>

namespace zembrel::platform::self_invocation {

// The directory of the running executable, where its launchers (zembrel, zembrel-handoff, ...)
// are installed beside it. Throws OsError when the system cannot tell.
std::string launcher_dir();

// The executable followed by the dispatch token "zembrel"; never empty, no side effects.
std::vector<std::string> zembrel_binary_argv();

}  // namespace zembrel::platform::self_invocation
