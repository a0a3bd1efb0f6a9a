#include "zembrel/support/tz.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/tzif.hpp"

namespace zembrel::tz {

struct LoadedZone {
    std::string name;
    ZoneData data;
};

namespace {

constexpr std::string_view ZONEINFO = "/usr/share/zoneinfo";
// Real zone files are a few kilobytes; anything far larger is not one.
constexpr off_t MAX_ZONE_FILE = 1 << 20;

std::int64_t to_seconds(double epoch) {
    // Instants far outside any calendar the callers use are clamped rather than overflowed.
    constexpr double limit = 1e15;
    if (std::isnan(epoch)) return 0;
    return static_cast<std::int64_t>(std::floor(std::clamp(epoch, -limit, limit)));
}

std::optional<std::string> read_zone_file(const std::string& path) {
    const files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::optional<std::string> bytes;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= MAX_ZONE_FILE) {
        std::string data(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == data.size()) bytes = std::move(data);
    }
    return bytes;
}

// The database's own copies ("posix/", "right/") and its helper entries are no zones of their own.
bool is_database_zone(std::string_view name) {
    const std::string_view first = name.substr(0, name.find('/'));
    return first != "posix" && first != "right" && name != "posixrules" && name != "Factory";
}

std::shared_ptr<const LoadedZone> load(std::string_view name) {
    // Read once per process and name: a zone file does not change under a running command.
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const LoadedZone>, std::less<>> loaded;
    const std::lock_guard guard(lock);
    if (const auto found = loaded.find(name); found != loaded.end()) return found->second;
    const auto bytes = read_zone_file(std::string(ZONEINFO) + "/" + std::string(name));
    if (!bytes) return nullptr;
    auto data = parse_tzif(*bytes);
    if (!data) return nullptr;
    auto zone = std::make_shared<const LoadedZone>(LoadedZone{std::string(name), std::move(*data)});
    loaded.emplace(std::string(name), zone);
    return zone;
}

// The name the system setting gives its zone: the part of the /etc/localtime link after
// "zoneinfo/", else the contents of /etc/timezone (Debian).
std::optional<std::string> system_zone_name() {
    char target[4096];
    const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) {
        const std::string_view link(target, static_cast<std::size_t>(n));
        constexpr std::string_view marker = "zoneinfo/";
        if (const std::size_t at = link.rfind(marker); at != std::string_view::npos) {
            return std::string(link.substr(at + marker.size()));
        }
    }
    if (const auto text = read_zone_file("/etc/timezone")) {
        std::string name = *text;
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        return name;
    }
    return std::nullopt;
}

}  // namespace

bool is_valid_date(int year, int month, int day) {
    if (month < 1 || month > 12 || day < 1) return false;
    const std::int64_t first = days_from_civil(year, month, 1);
    const std::int64_t next = month == 12 ? days_from_civil(std::int64_t{year} + 1, 1, 1)
                                          : days_from_civil(year, month + 1, 1);
    return day <= next - first;
}

std::string Zone::name() const { return zone_->name; }

LocalTime Zone::local(double epoch) const {
    const std::int64_t at = to_seconds(epoch);
    const std::int64_t wall = at + zone_->data.type_at(at).offset;
    const std::int64_t days = floor_div(wall, DAY);
    const std::int64_t seconds = wall - days * DAY;
    const CivilDate date = civil_from_days(days);
    return LocalTime{static_cast<int>(date.year), date.month, date.day, static_cast<int>(seconds / 3600),
                     static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60)};
}

std::optional<double> Zone::to_epoch(const LocalTime& time) const {
    if (!is_valid_date(time.year, time.month, time.day) || time.hour < 0 || time.hour > 23 || time.minute < 0 ||
        time.minute > 59 || time.second < 0 || time.second > 59) {
        return std::nullopt;
    }
    const std::int64_t wall =
        days_from_civil(time.year, time.month, time.day) * DAY + time.hour * 3600 + time.minute * 60 + time.second;
    // Walk the periods of constant offset around `wall`. The first whose wall-clock span holds
    // it wins, so an overlap reads as the earlier period; a time in a gap, which no span holds,
    // reads with the offset of the period before the gap. Offsets stay within a day, so two
    // days before `wall` as an instant lies in a period that starts before it on the clock.
    std::int64_t begin = wall - 2 * DAY;
    TimeType current = zone_->data.type_at(begin);
    std::optional<std::int32_t> previous_offset;
    for (int step = 0; step < 64; ++step) {
        const std::optional<Transition> next = zone_->data.next_transition(begin);
        if (previous_offset && wall < begin + current.offset) return static_cast<double>(wall - *previous_offset);
        if (!next || wall < next->at + current.offset) return static_cast<double>(wall - current.offset);
        previous_offset = current.offset;
        current = next->type;
        begin = next->at;
    }
    return static_cast<double>(wall - current.offset);
}

std::string Zone::format(double epoch, std::string_view format) const {
    const std::int64_t at = to_seconds(epoch);
    const TimeType type = zone_->data.type_at(at);
    const LocalTime time = local(epoch);
    const std::int64_t days = floor_div(at + type.offset, DAY);
    std::tm tm{};
    tm.tm_year = time.year - 1900;
    tm.tm_mon = time.month - 1;
    tm.tm_mday = time.day;
    tm.tm_hour = time.hour;
    tm.tm_min = time.minute;
    tm.tm_sec = time.second;
    tm.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    tm.tm_yday = static_cast<int>(days - days_from_civil(time.year, 1, 1));
    tm.tm_isdst = type.is_dst ? 1 : 0;
    tm.tm_gmtoff = type.offset;
    tm.tm_zone = const_cast<char*>(type.abbreviation.c_str());  // char* on some systems, never written
    // A marker at the end tells an empty result from a buffer too small.
    const std::string pattern = std::string(format) + '\x01';
    std::string out(pattern.size() * 4 + 64, '\0');
    while (out.size() <= (1u << 20)) {
        const std::size_t n = std::strftime(out.data(), out.size(), pattern.c_str(), &tm);
        if (n > 0) {
            out.resize(n - 1);
            return out;
        }
        out.resize(out.size() * 2);
    }
    return {};
}

bool is_zone_key(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (const char c : part) {
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                            c == '+' || c == '-';
            if (!ok) return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::optional<Zone> find_zone(std::string_view name) {
    if (!is_zone_key(name) || !is_database_zone(name)) return std::nullopt;
    auto zone = load(name);
    if (!zone) return std::nullopt;
    return Zone(std::move(zone));
}

Zone local_zone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view name(tz);
        if (name.front() == ':') name.remove_prefix(1);
        if (auto zone = find_zone(name)) return *zone;
    }
    if (const auto name = system_zone_name()) {
        if (auto zone = find_zone(*name)) return *zone;
    }
    if (auto utc = find_zone("UTC")) return *utc;
    throw LookupFailure("no time-zone database (install tzdata)");
}

}  // namespace zembrel::tz
