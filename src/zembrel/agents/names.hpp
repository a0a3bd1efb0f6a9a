// The names of the coding agents the tool can drive, in priority order: the order detection
// reports them in and the order every "Known agents: ..." message lists them in.
#pragma once

#include <array>
#include <string_view>

namespace zembrel::agents {

inline constexpr std::array<std::string_view, 3> AGENT_PRIORITY{"claude", "cursor", "codex"};

// The agent of a run when nothing else names one.
inline constexpr std::string_view DEFAULT_AGENT = "claude";

}  // namespace zembrel::agents
