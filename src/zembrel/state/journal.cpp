#include "zembrel/state/journal.hpp"

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "zembrel/state/journal_fold.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/json_scan.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::state::journal {

namespace {

// The times a calendar can show, years 1 to 9999; a "ts" outside them is not a time.
constexpr double kEarliestTime = -62135596800.0;
constexpr double kLatestTime = 253402300799.0;

void append_member(std::string& line, std::string_view name, const std::optional<std::string>& value) {
    line += ", \"";
    line += name;
    line += "\": ";
    line += value ? json_out::quote(*value) : std::string("null");
}

// The text form of a member that should have been a string (str() of the decoded value).
std::string text_of(const json_scan::Member& member) {
    switch (member.kind) {
        case json_scan::Kind::string:
            return member.escaped ? json_scan::decode_string(member.raw) : std::string(member.raw);
        case json_scan::Kind::number:
            if (json_scan::is_integer_literal(member.raw)) return member.raw == "-0" ? "0" : std::string(member.raw);
            return pyfmt::float_repr(json_scan::number_value(member.raw));
        case json_scan::Kind::boolean:
            return member.raw == "true" ? "True" : "False";
        case json_scan::Kind::null:
            return "None";
        case json_scan::Kind::array:
        case json_scan::Kind::object:
            break;
    }
    const auto value = nlohmann::ordered_json::parse(member.raw, nullptr, false);
    return value.is_discarded() ? std::string(member.raw) : json_values::py_str(value);
}

// text_of into a string that may already hold a buffer: a plain string member (nearly every one
// the tool writes) is copied into it, so a reader that reuses one Entry allocates per line only
// for text longer than any before it.
void assign_text(std::string& out, const json_scan::Member& member) {
    if (member.kind == json_scan::Kind::string && !member.escaped) {
        out.assign(member.raw);
    } else {
        out = text_of(member);
    }
}

void assign_optional_text(std::optional<std::string>& out, const std::optional<json_scan::Member>& member) {
    if (!member || member->kind == json_scan::Kind::null) {
        out.reset();
        return;
    }
    if (!out) out.emplace();
    assign_text(*out, *member);
}

std::optional<double> time_of(const std::optional<json_scan::Member>& member) {
    if (!member) return 0.0;
    std::optional<double> ts;
    switch (member->kind) {
        case json_scan::Kind::number:
            ts = json_scan::number_value(member->raw);
            break;
        case json_scan::Kind::string:
            ts = pyfmt::parse_float(text_of(*member));
            break;
        case json_scan::Kind::boolean:
            ts = member->raw == "true" ? 1.0 : 0.0;
            break;
        default:
            return std::nullopt;
    }
    // NaN fails both comparisons.
    if (!ts || !(*ts >= kEarliestTime && *ts <= kLatestTime)) return std::nullopt;
    return ts;
}

// The line ends of one block of text, found in order: at each start, the position of the first
// "\n" or "\r" at or after it, or npos. Files seldom hold a "\r", so the next one is looked for once
// and remembered, and most lines cost one search.
class LineEnds {
public:
    explicit LineEnds(std::string_view text) : text_(text) {}

    // `start` must not go back between calls.
    std::size_t at(std::size_t start) {
        if (!cr_known_ || (cr_ != npos && cr_ < start)) {
            cr_ = search(start, text_.size(), '\r');
            cr_known_ = true;
        }
        const std::size_t newline = search(start, cr_ == npos ? text_.size() : cr_, '\n');
        return newline != npos ? newline : cr_;
    }

private:
    static constexpr std::size_t npos = std::string_view::npos;

    std::size_t search(std::size_t from, std::size_t to, char c) const {
        const void* found = std::memchr(text_.data() + from, c, to - from);
        return found == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
    }

    std::string_view text_;
    std::size_t cr_ = npos;
    bool cr_known_ = false;
};

// Feeds each line of an open file to `on_line`, reading in blocks so that a journal of any
// length needs only a block and one partial line of memory. A line ends at "\n", "\r" or "\r\n";
// the empty piece between "\r" and "\n" is handed on too (callers skip blank lines).
template <class OnLine>
void for_each_line(int fd, const std::string& path, OnLine&& on_line) {
    std::string block(1 << 16, '\0');
    std::string partial;
    const auto split = [&](std::string_view text) {
        LineEnds ends(text);
        std::size_t start = 0;
        while (true) {
            const std::size_t end = ends.at(start);
            if (end == std::string_view::npos) {
                partial.assign(text.substr(start));
                return;
            }
            on_line(text.substr(start, end - start));
            start = end + 1;
        }
    };
    while (true) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os_error("read", path);
        }
        if (got == 0) break;
        const std::string_view data(block.data(), static_cast<std::size_t>(got));
        if (partial.empty()) {
            split(data);
            continue;
        }
        // Finish the line the previous block left open, then go on in the new block.
        const std::size_t end = LineEnds(data).at(0);
        if (end == std::string_view::npos) {
            partial.append(data);
            continue;
        }
        partial.append(data.substr(0, end));
        const std::string line = std::move(partial);
        partial.clear();
        on_line(std::string_view(line));
        split(data.substr(end + 1));
    }
    if (!partial.empty()) on_line(std::string_view(partial));
}

}  // namespace

constexpr std::array<const char*, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string local_ctime(double ts) {
    const auto seconds = static_cast<std::time_t>(std::floor(ts));
    std::tm tm{};
    if (::localtime_r(&seconds, &tm) == nullptr) return pyfmt::float_repr(ts);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s %s %2d %02d:%02d:%02d %d", kWeekdays.at(tm.tm_wday % 7),
                  kMonths.at(tm.tm_mon % 12), tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return buffer;
}


bool is_dispatcher_role(std::string_view role) {
    return std::ranges::find(DISPATCHER_ROLES, role) != DISPATCHER_ROLES.end();
}

std::string _normalize_detail(std::string_view text) {
    return pyfmt::collapse_whitespace(text);
}

std::string format_journal_line(const Entry& entry) {
    std::string line = "{\"ts\": " + pyfmt::float_repr(entry.ts);
    append_member(line, "role", entry.role);
    append_member(line, "event", entry.event);
    append_member(line, "item", entry.item);
    append_member(line, "dispatched_by", entry.dispatched_by);
    append_member(line, "detail", entry.detail);
    append_member(line, "run_id", entry.run_id);
    line += "}\n";
    return line;
}

namespace {

// The journal is a record, not a duty: losing an event must never fail the caller, but it is said.
void warn_lost(const std::vector<Event>& events, const OsError& error) {
    std::string names;
    for (const Event& event : events) names += (names.empty() ? "'" : ", '") + event.event + "'";
    static const log::Logger logger("zembrel.journal");
    logger.warning("Could not write the journal event" + std::string(events.size() > 1 ? "s " : " ") + names + ": " +
                   error.what());
}

}  // namespace

void append_event(std::string_view root, const state::Instance& instance, const Event& event,
                  clock::Clock& clock) {
    try {
        append_event_checked(root, instance, event, clock);
    } catch (const OsError& error) {
        warn_lost({event}, error);
    }
}

namespace {

std::string event_line(const Event& event, double ts) {
    Entry entry{.ts = ts,
                .role = event.role,
                .event = event.event,
                .item = event.item,
                .dispatched_by = event.dispatched_by,
                .detail = event.detail,
                .run_id = event.run_id};
    if (entry.detail && !entry.detail->empty()) entry.detail = _normalize_detail(*entry.detail);
    return format_journal_line(entry);
}

}  // namespace

void append_event_checked(std::string_view root, const state::Instance& instance, const Event& event,
                          clock::Clock& clock) {
    state::append_state_record(state::journal_path(root, instance), event_line(event, clock.wall()));
}

void append_events_checked(std::string_view root, const state::Instance& instance, const std::vector<Event>& events,
                           clock::Clock& clock) {
    std::string lines;
    for (const Event& event : events) lines += event_line(event, clock.wall());
    if (lines.empty()) return;
    state::append_state_record(state::journal_path(root, instance), lines);
}

void append_events(std::string_view root, const state::Instance& instance, const std::vector<Event>& events,
                   clock::Clock& clock) {
    try {
        append_events_checked(root, instance, events, clock);
    } catch (const OsError& error) {
        warn_lost(events, error);
    }
}

namespace {

// Fills `entry` from a journal line; false when the line is to be skipped (`entry` is then
// partly filled). Parsing in place spares a move per record on long journals.
bool parse_into(std::string_view line, Entry& entry) {
    std::string stripped;
    if (line.empty() || line.front() != '{' || line.back() != '}') {
        stripped = pyfmt::strip(line);
        line = stripped;
    }
    if (line.empty()) return false;

    std::optional<json_scan::Member> ts, role, event, item, dispatched_by, detail, run_id;
    json_scan::ObjectReader reader(line);
    json_scan::Member member;
    while (reader.next(member)) {
        // A repeated member: the last one wins, as JSON readers commonly do.
        const std::string_view key = member.key;
        if (key == "ts") ts = member;
        else if (key == "role") role = member;
        else if (key == "event") event = member;
        else if (key == "item") item = member;
        else if (key == "dispatched_by") dispatched_by = member;
        else if (key == "detail") detail = member;
        else if (key == "run_id") run_id = member;
    }
    if (!reader.valid() || !role || !event) return false;
    const std::optional<double> time = time_of(ts);
    if (!time) return false;
    entry.ts = *time;
    assign_text(entry.role, *role);
    assign_text(entry.event, *event);
    assign_optional_text(entry.item, item);
    assign_optional_text(entry.dispatched_by, dispatched_by);
    assign_optional_text(entry.detail, detail);
    assign_optional_text(entry.run_id, run_id);
    return true;
}

}  // namespace

std::optional<Entry> parse_journal_line(std::string_view line) {
    Entry entry;
    if (!parse_into(line, entry)) return std::nullopt;
    return entry;
}

std::vector<Entry> _read_journal_file(const std::string& path) {
    std::vector<Entry> entries;
    if (!files::is_file(path)) return entries;
    const files::Fd fd = files::open_regular(path, O_RDONLY);
    // Sized from the file once: the journal is never rotated, and growing a vector of a hundred
    // thousand records by doubling moves every record many times over. No line the tool writes
    // is shorter than this guess, so it seldom grows at all.
    constexpr std::size_t kShortestLine = 128;
    struct stat info{};
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
        entries.reserve(static_cast<std::size_t>(info.st_size) / kShortestLine + 1);
    }
    for_each_line(fd.get(), path, [&](std::string_view line) {
        if (!parse_into(line, entries.emplace_back())) entries.pop_back();
    });
    return entries;
}

std::vector<Entry> read_journal(std::string_view root, const state::Instance& instance) {
    return _read_journal_file(state::journal_path(root, instance));
}

namespace {

// How far before `since` the backward reading goes on: concurrent appenders take their times
// before their writes, so a line may follow a slightly later one.
constexpr double JOURNAL_TAIL_MARGIN_SECONDS = 60.0;
constexpr off_t JOURNAL_TAIL_CHUNK = 64 * 1024;

std::string read_range(int fd, off_t start, off_t end, const std::string& path) {
    std::string chunk(static_cast<std::size_t>(end - start), '\0');
    std::size_t done = 0;
    while (done < chunk.size()) {
        const ssize_t n = ::pread(fd, chunk.data() + done, chunk.size() - done, start + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw OsError(errno, "read", path);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    chunk.resize(done);
    return chunk;
}

}  // namespace

std::vector<Entry> read_journal_since(std::string_view root, const state::Instance& instance, double since) {
    const std::string path = state::journal_path(root, instance);
    if (!files::is_file(path)) return {};
    const files::Fd fd = files::open_regular(path, O_RDONLY);
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) throw OsError(errno, "lseek", path);
    // `tail` holds the bytes from `start` to the end; its first line is whole only at the start.
    std::string tail;
    off_t start = end;
    while (start > 0) {
        const off_t from = std::max<off_t>(0, start - JOURNAL_TAIL_CHUNK);
        tail.insert(0, read_range(fd.get(), from, start, path));
        start = from;
        const std::size_t first_end = tail.find('\n');
        if (start == 0 || first_end == std::string::npos) continue;
        const std::size_t second_end = tail.find('\n', first_end + 1);
        const std::optional<Entry> oldest =
            parse_journal_line(std::string_view(tail).substr(first_end + 1, second_end - first_end - 1));
        if (oldest && oldest->ts < since - JOURNAL_TAIL_MARGIN_SECONDS) break;
    }
    std::string_view lines(tail);
    if (start > 0) lines.remove_prefix(std::min(lines.size(), lines.find('\n') + 1));  // a torn first line
    std::vector<Entry> found;
    while (!lines.empty()) {
        const std::size_t line_end = std::min(lines.find('\n'), lines.size());
        if (std::optional<Entry> entry = parse_journal_line(lines.substr(0, line_end)); entry && entry->ts >= since) {
            found.push_back(std::move(*entry));
        }
        lines.remove_prefix(std::min(lines.size(), line_end + 1));
    }
    return found;
}

void for_each_entry(std::string_view root, const state::Instance& instance,
                    const std::function<void(const Entry&)>& on_entry) {
    const std::string path = state::journal_path(root, instance);
    if (!files::is_file(path)) return;
    const files::Fd fd = files::open_regular(path, O_RDONLY);
    Entry entry;
    for_each_line(fd.get(), path, [&](std::string_view line) {
        if (parse_into(line, entry)) on_entry(entry);
    });
}

std::string render_journal(const std::vector<Entry>& entries) {
    if (entries.empty()) return "No journal entries found.";
    ::tzset();  // follow the TZ of this moment, as the C library's localtime does
    std::string text;
    for (const Entry& entry : entries) {
        if (!text.empty()) text += '\n';
        text += local_ctime(entry.ts);
        text += ' ';
        text += entry.role;
        text += ' ';
        text += entry.event;
        if (entry.item && !entry.item->empty()) text += " item=" + *entry.item;
        if (entry.dispatched_by && !entry.dispatched_by->empty()) text += " dispatched_by=" + *entry.dispatched_by;
        if (entry.detail && !entry.detail->empty()) text += " detail=" + *entry.detail;
    }
    return text;
}

}  // namespace zembrel::state::journal
