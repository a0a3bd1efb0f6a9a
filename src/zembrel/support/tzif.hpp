// The pieces of the system's time-zone database that `tz` reads: compiled zone files (TZif) and
// the POSIX TZ rule in their footer, which gives every change after the file's last listed one.
// Times are seconds since the Unix epoch, not counting leap seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::tz {

// One kind of local time: its offset east of UTC, whether it is daylight-saving time, its name.
struct TimeType {
    std::int32_t offset = 0;
    bool is_dst = false;
    std::string abbreviation;
    bool operator==(const TimeType&) const = default;
};

// A change of local time at an instant.
struct Transition {
    std::int64_t at = 0;
    TimeType type;
    bool operator==(const Transition&) const = default;
};

inline constexpr std::int64_t DAY = 86400;

// Division rounding toward negative infinity (seconds before the epoch belong to earlier days).
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t days_from_civil(std::int64_t year, int month, int day);
struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};
CivilDate civil_from_days(std::int64_t days);

// A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3": standard time and, optionally, daylight
// time with the yearly dates and local times of its start and end.
struct PosixRule {
    struct Date {
        enum class Kind { julian_no_leap, julian_zero, month_week_day };  // "Jn", "n", "Mm.w.d"
        Kind kind = Kind::month_week_day;
        int day = 0;    // Jn: 1..365; n: 0..365; Mm.w.d: the weekday 0..6, 0 Sunday
        int month = 0;  // Mm.w.d: 1..12
        int week = 0;   // Mm.w.d: 1..5, 5 the last
        std::int32_t time = 7200;  // local time of day of the change; may be negative or past 24 h
    };
    TimeType standard;
    std::optional<TimeType> daylight;
    Date start;  // into daylight time, read in standard time
    Date end;    // back to standard time, read in daylight time

    TimeType type_at(std::int64_t at) const;
    // The first change of local time strictly after `at`; none when the rule has no daylight time.
    std::optional<Transition> next_transition(std::int64_t at) const;
};

// The rule `text` spells; none when it is not a well-formed POSIX TZ rule.
std::optional<PosixRule> parse_posix_rule(std::string_view text);

// The contents of one compiled zone file.
struct ZoneData {
    std::vector<std::int64_t> times;    // transition instants, ascending
    std::vector<std::uint8_t> indices;  // the type each transition switches to
    std::vector<TimeType> types;        // at least one; types[0] holds before the first transition
    std::optional<PosixRule> rule;      // after the last transition, when the file has one

    TimeType type_at(std::int64_t at) const;
    std::optional<Transition> next_transition(std::int64_t at) const;
};

// The zone a TZif file holds (versions 1 to 4); none for anything else, for a file whose
// counts or indices do not fit, and for a file that counts leap seconds (its times are not
// Unix times). A footer that is no valid rule is ignored, as readers of the format may.
std::optional<ZoneData> parse_tzif(std::string_view bytes);

}  // namespace zembrel::tz
