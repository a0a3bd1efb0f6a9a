/*
 * Reads the growth of a log that another process is writing, and turns its lines into text fit for
 * a terminal. A LogTail holds only a path and a byte offset and opens the file afresh on each
 * read, so no descriptor stays open between passes. _render_stream_lines takes the lines it
 * returns and keeps those that show something.
 */
#include "zembrel/operator/log_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "zembrel/headless/render.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/terminal_text.hpp"

namespace zembrel::operator_ {

bool is_log_file(const std::string& path) { return !path.empty() && files::is_file(path); }

std::vector<std::string> LogTail::read_new_lines(bool with_partial) {
    // A log that does not exist yet yields no lines instead of an error, and the offset stays as
    // it was.
    if (!is_log_file(path_)) return {};
    const files::Fd fd = files::open_regular(path_, O_RDONLY);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw OsError(errno, "fstat", path_);
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    // An offset past the end means the file was cut or replaced, so reading starts over at 0.
    if (size < offset_) offset_ = 0;
    const std::string data = files::read_rest(fd.get(), offset_, path_);
    std::size_t taken = data.size();
    if (!with_partial) {
        const std::size_t last_break = data.rfind('\n');
        // For "ab\ncd" the last break is at 2, so 3 bytes are taken and "cd" is read again next
        // time; with_partial takes all 5. Without any line feed nothing is taken and the offset
        // stands still.
        taken = last_break == std::string::npos ? 0 : last_break + 1;
    }
    offset_ += taken;
    // A line feed is never inside a UTF-8 sequence, so a cut after one splits no character.
    std::vector<std::string> lines;
    std::string_view rest(data.data(), taken);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        lines.push_back(pyfmt::decode_replace(rest.substr(0, end)));
        // Reached only for an unfinished last line. Data ending in a line feed leaves `rest` empty
        // instead, so no extra blank line is added.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string> _render_stream_lines(const std::vector<std::string>& text_lines) {
    std::vector<std::string> rendered;
    for (const std::string& line : text_lines) {
        const std::string stripped = pyfmt::strip(line);
        if (stripped.empty()) continue;
        const nlohmann::ordered_json event = nlohmann::ordered_json::parse(stripped, nullptr, false);
        if (!event.is_object()) continue;
        std::optional<std::string> text = headless::render_stream_event(event);
        if (text && !text->empty()) rendered.push_back(std::move(*text));
    }
    return rendered;
}

std::string terminal_safe(std::string_view text) {
    std::string kept = terminal_text::paste_safe(text);
    // Line feeds and tabs that are left become blanks, so one event cannot spread over several
    // lines.
    std::replace(kept.begin(), kept.end(), '\n', ' ');
    std::replace(kept.begin(), kept.end(), '\t', ' ');
    return kept;
}

}  // namespace zembrel::operator_
