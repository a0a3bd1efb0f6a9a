// The hook input every agent hands its hook commands: one JSON document on standard input.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace zembrel::hooks {

// The whole of `fd` parsed as one JSON document (a lone surrogate escape or a byte that is not
// UTF-8 read as U+FFFD); none when it cannot be read, is empty, or is not JSON. Never throws.
std::optional<nlohmann::ordered_json> read_hook_input(int fd = 0);

// True when this process runs in a workspace pane: the pane environment names a role
// (ZEMBREL_ROLE, which the GUI peer needs as well). The hooks are installed into the user's own
// agent settings, so they run in every session of the agent anywhere; outside a pane they must
// end at once, before reading their input or touching a file.
bool in_workspace_pane();

}  // namespace zembrel::hooks
