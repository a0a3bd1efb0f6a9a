// The token usage an agent adapter reads from its session transcript: one record per model call,
// and the slice of calls one incremental read found with the offset to continue from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zembrel::agents {

// The token counts of one model call.
struct Usage {
    std::string message_id;  // identity of the call within the transcript
    std::string model;       // the model id the transcript reports
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    bool operator==(const Usage&) const = default;
};

// The result of one incremental read of a transcript.
struct UsageSlice {
    std::int64_t offset = 0;  // where the next read continues (just after the last complete line)
    std::vector<Usage> calls;
    bool operator==(const UsageSlice&) const = default;
};

}  // namespace zembrel::agents
