// Writing run state: every file and directory the tool creates under the state home goes through
// here, so all of them get the same guarantees (and the records read back as written go through
// read_state_file). Directories are owner-only (0700) and existing
// ones on the way from the state home are narrowed to that; files are owner-only (0600); whole
// files are replaced atomically by a temporary sibling renamed over the name, which replaces a
// symbolic link found there instead of writing through it; ledgers are appended one whole JSON
// Lines record per write, never through a link.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace zembrel::state {

inline constexpr mode_t STATE_DIR_MODE = 0700;
inline constexpr mode_t STATE_FILE_MODE = 0600;

// Creates `dir` and its missing ancestors (0700), then narrows to owner-only every existing
// directory of ours from the state home down to `dir` (only `dir` itself when it lies outside the
// state home, as the legacy in-project directory does). Throws OsError when `dir` cannot be made.
void make_state_dirs(const std::string& dir);

// Replaces the file at `path` with `content` (owner-only, parent directories made by
// make_state_dirs). A symbolic link at `path` is replaced by the file, its target left alone.
// Throws OsError; the old file then stays whole. A path that holds what is not a regular file
// (files::check_replaceable) is refused before any directory is made or tightened. `durable` as
// in files::AtomicWriteOptions.
void write_state_file(const std::string& path, std::string_view content, bool durable = true);

// The content of the state file at `path`, read as write_state_file leaves it: a regular file,
// never read through a link (a link there is none of ours, and what it points to must not stand
// for a record), and never blocking on a fifo. None when there is no such file to read: nothing
// there, a link, what is not a regular file, or an error of the read.
std::optional<std::string> read_state_file(const std::string& path);

// Appends one JSON Lines record (or several whole lines) to the owner-only ledger at `path`
// (files::append_line; parent directories made by make_state_dirs). Throws OsError, also for a
// symbolic link at `path`.
void append_state_record(const std::string& path, std::string_view lines);

}  // namespace zembrel::state
