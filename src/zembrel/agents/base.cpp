/*
 * Gives the neutral answers of an agent without optional features, and turns an agent's
 * capabilities into lines a user can read. Most of the calls report that nothing was found or
 * needs doing; asking for a headless command throws instead. The capability record drives the
 * rest: it supplies the marker for reading the input box, and degradations() tests it against a
 * fixed table before adding the agent's own lines. Nothing is remembered between calls.
 */
#include "zembrel/agents/base.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <array>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::agents {

std::string Agent::headless_command(std::string_view, std::string_view, std::string_view,
                                    const HeadlessOptions&) const {
    // Throwing keeps a caller from taking an empty string for a command it could run.
    throw NotImplemented(std::string(name()) + " has no headless mode (capabilities.headless is False)");
}

HubEntryLaunch Agent::hub_entry_launch(std::string_view, const std::optional<std::string>&) const { return {}; }

// The marker comes from the agent's own capabilities, so the shared reader finds the prompt
// without agent-specific code here.
InputBox Agent::input_box(std::string_view screen) const { return read_glyph_input(screen, capabilities().ready_marker); }

// The screen is not looked at: no value means no limit is reported, whatever the screen shows.
std::optional<UsageLimit> Agent::usage_limit(std::string_view) const { return std::nullopt; }

// Says not busy for every screen, so this answer alone is no proof that the agent is idle.
bool Agent::is_busy(std::string_view) const { return false; }

std::optional<std::string> Agent::turn_verdict(std::string_view) const { return std::nullopt; }

bool Agent::user_interrupted(std::string_view) const { return false; }

// An empty result means the tool call names no target: the input is not an object, or the member
// is absent or counts as empty.
std::string file_path_member(const Json& tool_input) {
    if (!tool_input.is_object()) return "";
    const auto path = tool_input.find("file_path");
    if (path == tool_input.end() || json_values::is_empty(*path)) return "";
    // A path that is not text still names a target: its JSON form keeps it from reading as none.
    return path->is_string() ? path->get<std::string>() : json_out::dump(*path, json_out::Style::compact);
}

// An empty list means there is no text for changing the running session.
std::vector<std::string> Agent::retune_text(const std::optional<std::string>&, const std::optional<std::string>&) const {
    return {};
}

std::optional<std::string> Agent::retune_confirmation(std::string_view) const { return std::nullopt; }

std::optional<UsageSlice> Agent::usage_since(const UsageQuery&) const { return std::nullopt; }

// Splits the command into shell words and returns the one after the first "--model": "x --model
// big --model small" gives "big". Whole words are compared, so "--model=big" does not match.
std::optional<std::string> Agent::model_id(std::string_view command) const {
    const std::vector<std::string> words = shlex::split(command);
    const auto flag = std::find(words.begin(), words.end(), "--model");
    // The order of the tests matters: flag + 1 may only be formed once flag is known not to be the
    // end. A trailing "--model" without a value gives no model.
    if (flag == words.end() || flag + 1 == words.end()) return std::nullopt;
    return *(flag + 1);
}

namespace {

// One line per capability an agent may lack, in the order the lines are shown.
struct Lack {
    // True when the capability is missing, so the flags are negated in the table. The lambdas
    // capture nothing and therefore convert to this plain function pointer.
    bool (*lacks)(const AgentCapabilities&);
    // Follows the agent's name directly, so each text brings its own colon and space.
    std::string_view text;
};

// The count must match the entries: a larger one would leave a null function pointer at the end,
// which degradations() would call.
constexpr std::array<Lack, 11> LACKS{{
    {[](const AgentCapabilities& c) { return c.persona_injection == "prefill"; },
     ": persona is prefilled into the first message, not baked into a system prompt."},
    {[](const AgentCapabilities& c) { return !c.session_naming; }, ": panes are not labelled with a session name."},
    {[](const AgentCapabilities& c) { return !c.pre_tool_use_hook; },
     ": no PreToolUse hook - the read-only guard is not enforced."},
    {[](const AgentCapabilities& c) { return !c.stop_hook; }, ": no Stop hook - pipeline handoff is not automatic."},
    {[](const AgentCapabilities& c) { return c.read_only_enforcement == "none"; },
     ": no read-only enforcement mechanism available."},
    {[](const AgentCapabilities& c) { return c.external_inbox == "none"; },
     ": no cross-session inbox - ad hoc messages land as pane input."},
    {[](const AgentCapabilities& c) { return !c.launch_isolation; },
     ": panes are not isolated from the user's global CLI customisation - no equivalent of Claude's "
     "--setting-sources/--strict-mcp-config exists for this agent."},
    {[](const AgentCapabilities& c) { return !c.headless; },
     ": no verified headless mode - a hub template can't run this agent on a worker role."},
    {[](const AgentCapabilities& c) { return !c.turn_lifecycle; },
     ": no turn-lifecycle hooks - pane state is inferred from the screen, so a long thinking turn can read as a "
     "stall."},
    {[](const AgentCapabilities& c) { return !c.inline_progress; },
     ": no inline-progress channel - a hub workspace's entry pane falls back to typed digests instead of live "
     "activity."},
    {[](const AgentCapabilities& c) { return !c.retune; },
     ": no in-session retune - a --saver tier change is applied on the pane's next fresh dispatch, not to the "
     "running one."},
}};

}  // namespace

// The table's lines come first, in table order, then the agent's own. An agent that lacks nothing
// and adds nothing gives an empty list.
std::vector<std::string> degradations(const Agent& agent) {
    const AgentCapabilities& caps = agent.capabilities();
    std::vector<std::string> lines;
    for (const Lack& lack : LACKS) {
        if (lack.lacks(caps)) lines.push_back(std::string(agent.name()).append(lack.text));
    }
    // These are added as they stand, without the name in front, so they must already be whole
    // lines.
    for (std::string& extra : agent.extra_degradations()) lines.push_back(std::move(extra));
    return lines;
}

}  // namespace zembrel::agents
