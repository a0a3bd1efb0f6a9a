// The hook input every agent hands its hook commands: one JSON document on standard input.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace zembrel::hooks {

// The whole of `fd` parsed as one JSON document (a lone surrogate escape or a byte that is not
// UTF-8 read as U+FFFD); none when it cannot be read, is empty, or is not JSON. Never throws.
std::optional<nlohmann::ordered_json> read_hook_input(int fd = 0);

}  // namespace zembrel::hooks
