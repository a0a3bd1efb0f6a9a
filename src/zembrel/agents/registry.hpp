// The one place that turns an agent name into an adapter, and detects which agent programs are
// installed. Callers need only this header (it brings the Agent interface with it).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/agents/base.hpp"
#include "zembrel/agents/names.hpp"

namespace zembrel::agents {


// A new adapter for `name` when it is given and not empty, else for $ZEMBREL_AGENT when set and
// not empty, else for DEFAULT_AGENT. Names match exactly (case included). Throws InvalidValue
// "Unknown agent '<name>'. Known agents: claude, cursor, codex" for any other name.
std::unique_ptr<Agent> get_agent(std::optional<std::string_view> name = std::nullopt);

// The names of AGENT_PRIORITY whose programs are installed, in that order; asked afresh.
std::vector<std::string> detect_usable_agents();

}  // namespace zembrel::agents
