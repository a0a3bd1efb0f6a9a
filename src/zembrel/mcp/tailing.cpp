/*
 * Reads worker logs as bytes, splits them into lines and renders the JSON events found there.
 * `_tail_new_lines` serves repeated polling: the caller keeps the offset and passes it back, as
 * nothing is stored here. `_tail_last_rich_event` is the one-shot form, looking only at the end of
 * the file. In both uses `_render_latest` picks the newest event that renders.
 */
#include "zembrel/mcp/tailing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "zembrel/headless/state.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::mcp {

namespace {

// The bytes of `path` from `from` to its end, and the offset after them; none when the file
// cannot be opened (missing, say).
std::string read_from(const std::string& path, long long from, long long& end) {
    const files::Fd fd = files::open_regular(path, O_RDONLY);
    std::string data = files::read_rest(fd.get(), static_cast<std::uint64_t>(from), path);
    // Counted from the bytes actually read, not from a file size, so text appended around the read
    // is neither skipped nor read twice: 40 bytes from offset 100 give 140.
    end = from + static_cast<long long>(data.size());
    return data;
}

std::optional<headless::Rendering> render_line(std::string_view line) {
    const std::string text = pyfmt::strip(line);
    if (text.empty()) return std::nullopt;
    // With exceptions turned off, bad JSON gives a discarded value, so a stray non-JSON line is
    // passed over instead of ending the call.
    const nlohmann::ordered_json event = nlohmann::ordered_json::parse(text, nullptr, false);
    if (event.is_discarded() || !event.is_object()) return std::nullopt;
    return headless::render_stream_event_rich(event);
}

}  // namespace

std::pair<std::vector<std::string>, long long> _tail_new_lines(const std::optional<std::string>& log_path,
                                                              long long offset) {
    // The unchanged offset lets the caller try again once the log exists.
    if (!log_path || log_path->empty() || !files::is_file(*log_path)) return {{}, offset};
    long long end = offset;
    const std::string data = read_from(*log_path, offset, end);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < data.size()) {
        // Line feed, carriage return and the pair each end a line, and all become "\n". "a\r\nb"
        // gives "a\n" and "b": the stop is at 1, the next start at 3, and the rest has no ending.
        // The returned offset counts raw bytes, so decoding does not shift it.
        const std::size_t stop = data.find_first_of("\r\n", start);
        if (stop == std::string::npos) {
            lines.push_back(pyfmt::decode_replace(std::string_view(data).substr(start)));
            break;
        }
        lines.push_back(pyfmt::decode_replace(std::string_view(data).substr(start, stop - start)) + "\n");
        start = stop + (data[stop] == '\r' && stop + 1 < data.size() && data[stop + 1] == '\n' ? 2 : 1);
    }
    return {lines, end};
}

std::optional<headless::Rendering> _render_latest(const std::vector<std::string>& lines) {
    std::optional<headless::Rendering> latest;
    for (const std::string& line : lines) {
        // A line that renders to nothing leaves the earlier event in place.
        if (std::optional<headless::Rendering> rendered = render_line(line)) latest = std::move(rendered);
    }
    return latest;
}

std::optional<headless::Rendering> _tail_last_rich_event(const std::optional<std::string>& log_path,
                                                         std::size_t tail_bytes) {
    if (!log_path || log_path->empty() || !files::is_file(*log_path)) return std::nullopt;
    try {
        struct stat info {};
        if (::stat(log_path->c_str(), &info) != 0) return std::nullopt;
        const long long size = info.st_size;
        long long end = 0;
        // With `tail_bytes` 8192, a log of 10000 bytes is read from 1808 and a shorter one from 0.
        // The start may fall inside a line; an object without its opening brace fails to parse and
        // is dropped.
        const std::string data =
            read_from(*log_path, std::max(0LL, size - static_cast<long long>(tail_bytes)), end);
        return _render_latest(pyfmt::splitlines(pyfmt::decode_replace(data)));
    } catch (const std::exception&) {
        // A read failure counts as no event here, while `_tail_new_lines` lets it pass out to its
        // caller.
        return std::nullopt;
    }
}

// Loads the state files afresh and stops at the first waiting prompt; no roles means nothing is
// queued.
bool _any_queued(const std::string& root, const std::string& instance, const std::vector<std::string>& roles) {
    for (const std::string& role : roles) {
        if (!headless::load_state(root, instance, role).queue.empty()) return true;
    }
    return false;
}

}  // namespace zembrel::mcp
