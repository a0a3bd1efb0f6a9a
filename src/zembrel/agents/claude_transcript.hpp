// Token usage read from the transcripts that `claude` keeps for its sessions (JSON Lines under
// "<config dir>/projects/<project>/<session id>.jsonl"). The Claude adapter answers
// `usage_since` with this reader; the usage ledger calls it from the Stop hook after every turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zembrel/agents/usage_records.hpp"

namespace zembrel::agents {

// The transcript to read: `transcript_path` when it names an existing regular file (used as
// given); otherwise "<dir>/projects/*/<session_id>.jsonl" in the first Claude configuration
// directory with a match (the first project directory by name), for a session id made of
// [A-Za-z0-9._-] only. None when there is no such file.
std::optional<std::string> claude_transcript(const std::optional<std::string>& session_id,
                                             const std::optional<std::string>& transcript_path);

// The model calls that the transcript gained after byte `offset` (read from 0 when the file is
// now shorter), merged per call, and the offset just after the last complete line. Reads in
// chunks; a last line without its LF is left for the next call. None when no transcript is found
// or it cannot be read. A line whose token count is not an integer is skipped with a warning on
// "zembrel.agents.claude", so one bad line never stops the accounting of the rest.
std::optional<UsageSlice> claude_usage_since(const std::optional<std::string>& session_id,
                                             const std::optional<std::string>& transcript_path,
                                             std::int64_t offset);

}  // namespace zembrel::agents
