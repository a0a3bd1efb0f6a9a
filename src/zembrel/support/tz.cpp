#include "zembrel/support/tz.hpp"

#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "zembrel/support/errors.hpp"

namespace zembrel::tz {

namespace {

using Seconds = date::sys_seconds;

Seconds to_sys(double epoch) {
    return Seconds(std::chrono::seconds(static_cast<std::int64_t>(std::floor(epoch))));
}

}  // namespace

bool is_valid_date(int year, int month, int day) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    return date::year_month_day(date::year(year), date::month(static_cast<unsigned>(month)),
                                date::day(static_cast<unsigned>(day)))
        .ok();
}

std::string Zone::name() const { return std::string(zone_->name()); }

LocalTime Zone::local(double epoch) const {
    const auto wall = zone_->to_local(to_sys(epoch));
    const auto days = date::floor<date::days>(wall);
    const date::year_month_day ymd(days);
    const date::hh_mm_ss<std::chrono::seconds> clock(wall - days);
    return LocalTime{static_cast<int>(ymd.year()),
                     static_cast<int>(static_cast<unsigned>(ymd.month())),
                     static_cast<int>(static_cast<unsigned>(ymd.day())),
                     static_cast<int>(clock.hours().count()),
                     static_cast<int>(clock.minutes().count()),
                     static_cast<int>(clock.seconds().count())};
}

std::optional<double> Zone::to_epoch(const LocalTime& time) const {
    if (!is_valid_date(time.year, time.month, time.day) || time.hour < 0 || time.hour > 23 || time.minute < 0 ||
        time.minute > 59 || time.second < 0 || time.second > 59) {
        return std::nullopt;
    }
    const date::local_days day{date::year(time.year) / time.month / time.day};
    const date::local_seconds wall =
        day + std::chrono::hours(time.hour) + std::chrono::minutes(time.minute) + std::chrono::seconds(time.second);
    // Unique: its own offset. In a gap or an overlap, `first` is the period before the change.
    const date::local_info info = zone_->get_info(wall);
    const auto sys = wall.time_since_epoch() - info.first.offset;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(sys).count());
}

std::string Zone::format(double epoch, std::string_view format) const {
    const date::zoned_seconds zoned(zone_, to_sys(epoch));
    return date::format(std::string(format), zoned);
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
    if (!is_zone_key(name)) return std::nullopt;
    try {
        return Zone(date::locate_zone(name));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Zone local_zone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view name(tz);
        if (name.front() == ':') name.remove_prefix(1);
        if (auto zone = find_zone(name)) return *zone;
    }
    try {
        return Zone(date::current_zone());
    } catch (const std::exception&) {
        if (auto utc = find_zone("UTC")) return *utc;
        throw LookupFailure("no time-zone database (install tzdata)");
    }
}

}  // namespace zembrel::tz
