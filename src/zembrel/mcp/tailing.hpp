// Reading the headless workers' logs and state files for the progress of a dispatch and for the
// hub status line: the lines appended to a log since a byte offset, the newest renderable event
// of a batch of lines or of a log's last 8 KiB, and whether any worker has prompts queued. Every
// call reads afresh; nothing is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/headless/render.hpp"

namespace zembrel::mcp {

inline constexpr std::size_t STATUSLINE_TAIL_BYTES = 8192;

// The lines written to `log_path` from byte `offset` to its end (each ending in "\n" but a last
// unfinished one; "\r\n" and "\r" end a line too; undecodable bytes read as U+FFFD), and the
// offset past them. A path that is none, empty or no regular file: no lines, `offset` unchanged.
// Throws OsError when an existing file cannot be read.
std::pair<std::vector<std::string>, long long> _tail_new_lines(const std::optional<std::string>& log_path,
                                                              long long offset);

// The rendering of the last line that is a JSON object with something to show; none without one.
std::optional<headless::Rendering> _render_latest(const std::vector<std::string>& lines);

// _render_latest over the last `tail_bytes` bytes of the log, split at every line boundary; none
// for a missing or unreadable log.
std::optional<headless::Rendering> _tail_last_rich_event(const std::optional<std::string>& log_path,
                                                         std::size_t tail_bytes = STATUSLINE_TAIL_BYTES);

// True when one of `roles` has a queued prompt in its worker state.
bool _any_queued(const std::string& root, const std::string& instance, const std::vector<std::string>& roles);

}  // namespace zembrel::mcp
