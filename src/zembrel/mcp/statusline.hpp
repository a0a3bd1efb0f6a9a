// The hub roster for the entry agent's status line: one line per headless worker, live ones
// marked with their elapsed time, each with its latest log event. Reads the worker files only
// (at most the last 8 KiB of each log), so it is cheap to run on every refresh.
#pragma once

#include <optional>
#include <string>

#include "zembrel/support/clock.hpp"

namespace zembrel::mcp {

inline constexpr std::size_t STATUSLINE_LINE_MAX = 120;

// The lines joined by line feeds (none after the last); "" when the session has no worker state
// files. Roles in the pipeline's display order first, then the others by name.
std::string render_hub_statusline(const std::string& root, const std::optional<std::string>& instance,
                                  clock::Clock& clock = clock::real());

}  // namespace zembrel::mcp
