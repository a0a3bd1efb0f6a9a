// The observation hook, `zembrel-observe`: what Claude runs on its turn events other than Stop
// and PreToolUse (OBSERVE_EVENTS). Per event it forwards the hook input to the GUI peer as
// "hook.observe", journals an "observe" event with the event's name, and records the pane's turn
// state ("busy" on UserPromptSubmit, "idle" on SessionEnd, as the agent's adapter maps events)
// in the role's ".turn" file, where the watchdog reads whether the agent is working.
//
// Session state is found through ZEMBREL_ORIGIN_ROOT, else ZEMBREL_ROOT. The command is silent:
// nothing on standard output; standard error only for a journal it could not write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/state/paths.hpp"

namespace zembrel::hooks::observe {

// Records the turn state the current agent's adapter maps `event` to; nothing when it maps it to
// none or the adapter cannot be had (an unknown ZEMBREL_AGENT). At a turn start ("busy") the
// prompt the agent took is recorded first (state::panestate::record_prompt; none when the hook
// reported no text, and such a turn start counts for any send). Never throws.
void _record_turn(std::string_view root, const state::Instance& instance, std::string_view role,
                  std::string_view event, const std::optional<std::string_view>& prompt = std::nullopt);

// The hook command. Returns 0, or 1 (with one line on standard error) when the journal could not
// be written; the turn state is recorded either way. Never throws.
int main(const std::vector<std::string>& argv);

}  // namespace zembrel::hooks::observe
