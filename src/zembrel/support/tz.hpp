// Time zones from the system's time-zone database: the compiled zone files under
// /usr/share/zoneinfo, read when a zone is first asked for (see `tzif`).
// Epoch values are seconds since the Unix epoch; wall-clock values carry no zone of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zembrel::tz {

struct LoadedZone;  // a zone file read into memory, with its name

// A wall-clock date and time, as read off a clock in some zone.
struct LocalTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const LocalTime&) const = default;
    auto operator<=>(const LocalTime&) const = default;
};

// True when `year-month-day` is a date of the calendar (no 30 February, no day 0).
bool is_valid_date(int year, int month, int day);

class Zone {
public:
    // The zone's name as the database spells it, e.g. "Europe/Berlin".
    std::string name() const;
    // The wall-clock time in this zone at `epoch` (the fraction of a second is dropped).
    LocalTime local(double epoch) const;
    // The instant at which clocks in this zone show `time`; none when `time` is no valid date
    // and time of day. A time that falls into a daylight-saving gap or overlap is read with the
    // offset in force before the change, so an overlap gives its earlier instant.
    std::optional<double> to_epoch(const LocalTime& time) const;
    // `epoch` in this zone's wall-clock time, in strftime style ("%Y-%m-%d %H:%M:%S %Z").
    std::string format(double epoch, std::string_view format) const;

private:
    friend std::optional<Zone> find_zone(std::string_view name);
    friend Zone local_zone();
    explicit Zone(std::shared_ptr<const LoadedZone> zone) : zone_(std::move(zone)) {}
    std::shared_ptr<const LoadedZone> zone_;  // shared by every Zone of one name, never null
};

// True when `name` has the shape of a zone key: parts of [A-Za-z0-9_+-] separated by single
// slashes, no part "." or "..", not absolute, at most 255 characters.
bool is_zone_key(std::string_view name);

// The zone the database holds under exactly `name`; none for a name that is not a well-formed
// zone key or that the database does not hold. Never reads a file named by `name` itself.
std::optional<Zone> find_zone(std::string_view name);

// The machine's local zone: $TZ when it names a zone of the database (a leading ':' ignored),
// otherwise the system setting (/etc/localtime), otherwise UTC. Throws LookupFailure only when
// the database holds no zones at all.
Zone local_zone();

}  // namespace zembrel::tz
