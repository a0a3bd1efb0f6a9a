// Reading a headless worker's stream log for the hub views. The worker appends its agent's
// stream-JSON events (one object per line) and its own standard error (free text) to one file
// while the views read it; a view reads only what the file gained since its last read and moves
// past complete lines only, so a line the worker is still writing is shown once it is whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::operator_ {

class LogTail {
public:
    LogTail() = default;
    explicit LogTail(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // The complete lines the file gained since the last read (without their line feeds),
    // undecodable bytes replaced by U+FFFD; with `with_partial`, an unfinished last line too
    // (for a log whose writer has stopped). Nothing when the path is empty or names no regular
    // file. A file that shrank is read again from its start. OsError when it cannot be read.
    std::vector<std::string> read_new_lines(bool with_partial = false);

private:
    std::string path_;
    std::uintmax_t offset_ = 0;
};

// True when `path` is not empty and names a regular file.
bool is_log_file(const std::string& path);

// The displayable events of log lines in file order, one line each: every line stripped, blank
// ones, those that are not a JSON object and events that render to nothing skipped.
std::vector<std::string> _render_stream_lines(const std::vector<std::string>& text_lines);

// Text a worker's agent wrote, made safe to print on the operator's terminal as one line: control
// characters (escape sequences, carriage returns, bells) are dropped, since printed they would
// act on the terminal instead of showing.
std::string terminal_safe(std::string_view text);

}  // namespace zembrel::operator_
