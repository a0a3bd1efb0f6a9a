#include "zembrel/support/tz.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zembrel::tz {
namespace {

TEST(Tz, FindsZonesOnlyByWellFormedNamesTheDatabaseHolds) {
    struct Case {
        const char* name;
        bool found;
    };
    const Case cases[] = {
        {"Europe/Berlin", true},   {"UTC", true},           {"America/Argentina/Buenos_Aires", true},
        {"Etc/GMT+5", true},       {"US/Pacific", true},    {"Europe/Nowhere", false},
        {"europe/berlin", false},  {"", false},             {"/etc/localtime", false},
        {"../zoneinfo/UTC", false}, {"Europe//Berlin", false}, {"Europe/Berlin ", false},
        {"Europe/./Berlin", false}, {"UTC\n", false},
    };
    for (const auto& c : cases) {
        const auto zone = find_zone(c.name);
        EXPECT_EQ(zone.has_value(), c.found) << '"' << c.name << '"';
    }
    EXPECT_EQ(find_zone("Europe/Berlin")->name(), "Europe/Berlin");
    EXPECT_FALSE(is_zone_key(std::string(256, 'a')));
}

TEST(Tz, TurnsWallClockTimeIntoEpochSeconds) {
    struct Case {
        const char* zone;
        LocalTime time;
        std::optional<double> epoch;
    };
    const Case cases[] = {
        {"Europe/Berlin", {2024, 1, 15, 15, 0, 0}, 1705327200.0},
        {"UTC", {1970, 1, 1, 0, 0, 0}, 0.0},
        {"UTC", {1969, 12, 31, 23, 59, 59}, -1.0},
        // In the spring gap and the autumn overlap the offset before the change holds.
        {"Europe/Berlin", {2024, 3, 31, 2, 30, 0}, 1711848600.0},
        {"Europe/Berlin", {2024, 10, 27, 2, 30, 0}, 1729989000.0},
        {"UTC", {2023, 2, 29, 0, 0, 0}, std::nullopt},
        {"UTC", {2024, 4, 31, 0, 0, 0}, std::nullopt},
        {"UTC", {2024, 1, 0, 0, 0, 0}, std::nullopt},
        {"UTC", {2024, 1, 1, 24, 0, 0}, std::nullopt},
        {"UTC", {2024, 1, 1, 3, 60, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_zone(c.zone)->to_epoch(c.time), c.epoch) << c.zone << ' ' << c.time.year << '-' << c.time.month
                                                                << '-' << c.time.day << ' ' << c.time.hour;
    }
    EXPECT_TRUE(is_valid_date(2024, 2, 29));
    EXPECT_FALSE(is_valid_date(2100, 2, 29));
}

TEST(Tz, ReadsAndFormatsEpochSecondsInAZone) {
    const auto ny = *find_zone("America/New_York");
    EXPECT_EQ(ny.local(1700000000.9), (LocalTime{2023, 11, 14, 17, 13, 20}));
    EXPECT_EQ(ny.format(1700000000, "%Y-%m-%d %H:%M:%S %Z %z"), "2023-11-14 17:13:20 EST -0500");
    EXPECT_EQ(find_zone("UTC")->local(-1.5), (LocalTime{1969, 12, 31, 23, 59, 58}));
    EXPECT_EQ(find_zone("Europe/Berlin")->format(1720000000, "%d.%m. %H:%M"), "03.07. 11:46");
}

TEST(Tz, TakesTheLocalZoneFromTzWhenItNamesOne) {
    setenv("TZ", "Asia/Tokyo", 1);
    EXPECT_EQ(local_zone().name(), "Asia/Tokyo");
    setenv("TZ", ":Europe/Berlin", 1);
    EXPECT_EQ(local_zone().name(), "Europe/Berlin");
    setenv("TZ", "../../etc/passwd", 1);
    EXPECT_FALSE(local_zone().name().empty());
}

}  // namespace
}  // namespace zembrel::tz
