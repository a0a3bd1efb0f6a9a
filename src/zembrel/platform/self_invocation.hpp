// How the tool runs its own main command: the path the running executable was started by (the
// entry records it), and the argument prefix that other processes (the agents' MCP server entry,
// the hub status line, the watchdog, the tmux persistence hooks) are started with.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zembrel::platform::self_invocation {

// Called by the process entry before it dispatches, with its argument zero. Costs nothing: the
// path is worked out on first use (the process never changes its working directory, so a
// relative argument zero resolves as it would have at start).
void record_start(const char* argv0);

// Records `path` as the process's executable path, replacing any earlier value.
void set_compiled_binary_path(std::string path);

// The recorded executable path, absolute: /proc/self/exe on Linux, else argument zero made
// absolute. None when nothing was recorded (a process that did not start through the entry).
std::optional<std::string> compiled_binary_path();

// The directory of the running executable, where its launchers (zembrel, zembrel-handoff, ...)
// are installed beside it. Throws OsError when the system cannot tell.
std::string launcher_dir();

// The executable (the recorded path, else the running program's) followed by the dispatch token
// "zembrel"; never empty, no side effects. Callers quote it wherever it meets a shell.
std::vector<std::string> zembrel_binary_argv();

}  // namespace zembrel::platform::self_invocation
