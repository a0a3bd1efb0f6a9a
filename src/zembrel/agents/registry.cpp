/*
 * Resolves a requested agent name and compares it with each adapter class's AGENT_NAME to build a
 * fresh adapter. Detection passes every AGENT_PRIORITY name through the same factory, so a name
 * added to that list also needs a branch in get_agent, or detection throws InvalidValue.
 */
#include "zembrel/agents/registry.hpp"

#include <cstdlib>

#include "zembrel/agents/claude.hpp"
#include "zembrel/agents/codex.hpp"
#include "zembrel/agents/cursor.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::agents {

namespace {

std::string resolve_name(std::optional<std::string_view> name) {
    if (name && !name->empty()) return std::string(*name);
    const char* chosen = std::getenv("ZEMBREL_AGENT");
    if (chosen && *chosen) return chosen;
    return std::string(DEFAULT_AGENT);
}

}  // namespace

std::unique_ptr<Agent> get_agent(std::optional<std::string_view> name) {
    const std::string resolved = resolve_name(name);
    if (resolved == ClaudeAgent::AGENT_NAME) return std::make_unique<ClaudeAgent>();
    if (resolved == CursorAgent::AGENT_NAME) return std::make_unique<CursorAgent>();
    if (resolved == CodexAgent::AGENT_NAME) return std::make_unique<CodexAgent>();
    throw InvalidValue(strings::unknown_message("agent", resolved, "agents", AGENT_PRIORITY));
}

std::vector<std::string> detect_usable_agents() {
    std::vector<std::string> found;
    for (std::string_view name : AGENT_PRIORITY) {
        // These names are not empty, so ZEMBREL_AGENT has no influence here; each adapter is a
        // temporary, destroyed once the condition is evaluated.
        if (get_agent(name)->is_installed()) found.emplace_back(name);
    }
    return found;
}

}  // namespace zembrel::agents
