/*
 * Checks time zone support from the outside in: finding zones by name, turning wall clock time
 * into epoch seconds and back, and below that the parsers for POSIX rules and zone files and the
 * day count of the calendar. A zone file lists its changes up to some point, and the rule in its
 * footer takes over from there, so several cases lie in the years 2100 and 2500. The expected
 * values come from the real zone database, which has to be installed; a small zone file built in
 * memory covers what the real ones do not show.
 */
#include "zembrel/support/tz.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <tuple>

#include "zembrel/support/tzif.hpp"

namespace zembrel::tz {
namespace {

TEST(Tz, FindsZonesOnlyByWellFormedNamesTheDatabaseHolds) {
    struct Case {
        const char* name;
        bool found;
    };
    // A name is refused if it is absolute, climbs out with "..", has an empty or "." part, or
    // carries a stray blank or line feed. Case counts too: "europe/berlin" is not found, whatever
    // the file system would make of it.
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
    // Nothing but the length is wrong with this name: 256 plain letters are too many.
    EXPECT_FALSE(is_zone_key(std::string(256, 'a')));
}

TEST(Tz, TurnsWallClockTimeIntoEpochSeconds) {
    struct Case {
        const char* zone;
        LocalTime time;
        std::optional<double> epoch;
    };
    // In the gap, 02:30 on 31 March 2024 does not exist in Berlin; with the earlier offset of +1 h
    // it is 01:30 UTC. In the overlap, 02:30 on 27 October occurs twice, and +2 h picks the first,
    // 00:30 UTC. Fields out of range give no result and do not carry over into the next day or
    // month.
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
    // 2100 is divisible by 100 but not by 400, so it is no leap year.
    EXPECT_FALSE(is_valid_date(2100, 2, 29));
}

TEST(Tz, ReadsAndFormatsEpochSecondsInAZone) {
    const auto ny = *find_zone("America/New_York");
    EXPECT_EQ(ny.local(1700000000.9), (LocalTime{2023, 11, 14, 17, 13, 20}));
    EXPECT_EQ(ny.format(1700000000, "%Y-%m-%d %H:%M:%S %Z %z"), "2023-11-14 17:13:20 EST -0500");
    // Fractions round down, not towards zero: -1.5 belongs to second -2, which is 23:59:58.
    // Cutting off the fraction would show 23:59:59.
    EXPECT_EQ(find_zone("UTC")->local(-1.5), (LocalTime{1969, 12, 31, 23, 59, 58}));
    EXPECT_EQ(find_zone("Europe/Berlin")->format(1720000000, "%d.%m. %H:%M"), "03.07. 11:46");
}

TEST(Tz, TakesTheLocalZoneFromTzWhenItNamesOne) {
    // The variable is changed between calls, so local_zone has to look at it again each time and
    // may not keep its first answer.
    setenv("TZ", "Asia/Tokyo", 1);
    EXPECT_EQ(local_zone().name(), "Asia/Tokyo");
    // POSIX lets TZ begin with a colon, which is not part of the zone name.
    setenv("TZ", ":Europe/Berlin", 1);
    EXPECT_EQ(local_zone().name(), "Europe/Berlin");
    setenv("TZ", "../../etc/passwd", 1);
    // The path is no zone name, so something else decides. Which zone that gives depends on the
    // machine, so only a non-empty name is expected.
    EXPECT_FALSE(local_zone().name().empty());
}

}  // namespace
}  // namespace zembrel::tz

namespace zembrel::tz {
namespace {

// A file that cannot be opened reads as an empty string; the check on leap second files relies on
// that to skip itself.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A version 1 zone file: one change, at 1000, from "AAA" (UTC) to "BBB" (+1 h, daylight time)
// or to the type `index` names.
std::string tiny_tzif(char index) {
    // The zero after "TZif" marks version 1, and the other 15 zeros are reserved bytes. With the
    // six counts below, the header is 44 bytes long.
    std::string out = "TZif" + std::string(16, '\0');
    const auto u32 = [&out](std::uint32_t value) {
        // Numbers are stored with the highest byte first: 1000 becomes 00 00 03 E8.
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xff);
    };
    for (const std::uint32_t count : {0, 0, 0, 1, 2, 8}) u32(count);  // isut, isstd, leap, time, type, char
    u32(1000);
    // The index is one byte per change and has to follow all the change times. With two types,
    // only 0 and 1 are valid.
    out += index;
    u32(0);
    // Each type ends in a daylight flag and the position of its name in the name block. The length
    // is passed because a string built from the literal alone would stop at the first zero.
    out += std::string("\0\0", 2);
    u32(3600);
    // Daylight time, with its name at position 4, just after "AAA" and its zero.
    out += std::string("\1\4", 2);
    out += std::string("AAA\0BBB\0", 8);
    return out;
}

TEST(Tz, ReadsEachZoneOfTheSystemDatabaseWithItsOffsetAndName) {
    struct Case {
        const char* zone;
        double epoch;
        const char* shown;
    };
    // The first two cases are one second apart: 01:59:59 is followed by 03:00:00, so a change
    // holds from its own second on.
    const Case cases[] = {
        // Either side of a change; the southern pattern; summer time as standard (Dublin); a rule
        // abolished (Sao Paulo); offsets with minutes; before the first listed change.
        {"Europe/Berlin", 1711846799, "2024-03-31 01:59:59 CET +0100"},
        {"Europe/Berlin", 1711846800, "2024-03-31 03:00:00 CEST +0200"},
        {"Australia/Sydney", 1704067200, "2024-01-01 11:00:00 AEDT +1100"},
        {"Australia/Sydney", 1719792000, "2024-07-01 10:00:00 AEST +1000"},
        {"Europe/Dublin", 1704067200, "2024-01-01 00:00:00 GMT +0000"},
        {"Europe/Dublin", 1719792000, "2024-07-01 01:00:00 IST +0100"},
        {"America/Sao_Paulo", 1514764800, "2017-12-31 22:00:00 -02 -0200"},
        {"America/Sao_Paulo", 1704067200, "2023-12-31 21:00:00 -03 -0300"},
        {"Asia/Kathmandu", 1700000000, "2023-11-15 03:58:20 +0545 +0545"},
        {"Pacific/Chatham", 1704067200, "2024-01-01 13:45:00 +1345 +1345"},
        {"Asia/Kolkata", 0, "1970-01-01 05:30:00 IST +0530"},
        {"America/New_York", -1000000000, "1938-04-24 18:13:20 EDT -0400"},
        // Past the last change the files list: their footer rule.
        {"America/New_York", 4108683599, "2100-03-13 23:59:59 EST -0500"},
        {"Australia/Sydney", 4102444800, "2100-01-01 11:00:00 AEDT +1100"},
        {"Europe/Berlin", 16742505600, "2500-07-20 02:00:00 CEST +0200"},
    };
    for (const auto& c : cases) {
        const auto zone = find_zone(c.zone);
        // Stops here if the zone is missing, since the next line dereferences it.
        ASSERT_TRUE(zone) << c.zone;
        EXPECT_EQ(zone->format(c.epoch, "%Y-%m-%d %H:%M:%S %Z %z"), c.shown) << c.zone << ' ' << c.epoch;
    }
}

TEST(Tz, ReadsGapsAndOverlapsWithTheOffsetBeforeTheChangeInEveryYear) {
    struct Case {
        const char* zone;
        LocalTime time;
        double epoch;
    };
    // For the gap in Sydney, 02:30 on 6 October with the earlier offset of +10 h is 16:30 UTC on
    // the 5th. For the overlap, 02:30 on 7 April with +11 h is 15:30 UTC on the 6th.
    const Case cases[] = {
        {"Australia/Sydney", {2024, 10, 6, 2, 30, 0}, 1728145800},  // gap
        {"Australia/Sydney", {2024, 4, 7, 2, 30, 0}, 1712417400},   // overlap
        {"Europe/Dublin", {2024, 10, 27, 1, 30, 0}, 1729989000},
        {"Europe/Dublin", {2024, 3, 31, 1, 30, 0}, 1711848600},
        {"Asia/Kolkata", {2024, 6, 1, 12, 0, 0}, 1717223400},
        // From the footer rule.
        {"America/New_York", {2100, 3, 14, 2, 30, 0}, 4108692600},
        {"America/New_York", {2100, 11, 7, 1, 30, 0}, 4129248600},
        {"Europe/Berlin", {2500, 3, 28, 2, 30, 0}, 16732661400},
    };
    for (const auto& c : cases) {
        const auto zone = *find_zone(c.zone);
        EXPECT_EQ(zone.to_epoch(c.time), c.epoch) << c.zone << ' ' << c.time.year << '-' << c.time.month;
    }
    // Outside gaps the two directions agree, far past the listed changes as well.
    const auto sydney = *find_zone("Australia/Sydney");
    // Each step is a week, an hour and a second, so the 156 samples move through the hours of the
    // day as well as the seasons. A sample in the second pass of an overlap would come back an
    // hour early, because to_epoch takes the first.
    for (double epoch = 4102444800; epoch < 4102444800 + 3 * 365 * 86400.0; epoch += 86400 * 7 + 3601) {
        EXPECT_EQ(sydney.to_epoch(sydney.local(epoch)), epoch);
    }
}

TEST(Tz, LeavesOutWhatIsNoZoneOfTheDatabase) {
    // Entries like these can lie in the zoneinfo directory too, so the presence of a file is not
    // enough to make a name a zone.
    for (const char* name : {"posix/Europe/Berlin", "right/UTC", "Factory", "posixrules", "zone.tab", "tzdata.zi"}) {
        EXPECT_FALSE(find_zone(name)) << name;
    }
}

TEST(TzRule, ParsesPosixRules) {
    struct Case {
        const char* text;
        bool valid;
        std::int32_t standard = 0;
        std::int32_t daylight = 0;  // 0: none
    };
    // POSIX counts offsets westwards, so "CET-1" is +3600 and "EST5" is -18000. Daylight time
    // without an offset of its own is one hour ahead of standard: "EST5EDT" gives -14400.
    // "IST-1GMT0" states its own, so its daylight time lies behind. Times of change may be
    // negative or past 24 hours, as in "/-1" and "/25". J days start at 1, so "J0" fails, while
    // the plain day 0 is valid.
    const Case cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", true, 3600, 7200},
        {"EST5EDT,M3.2.0,M11.1.0", true, -18000, -14400},
        {"<-03>3", true, -10800},
        {"<+0545>-5:45", true, 20700},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", true, 3600, 0},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", true, 43200, 46800},
        {"EST5EDT,0/0,J365/25", true, -18000, -14400},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", true, -7200, -3600},
        {"EST5EDT", true, -18000, -14400},
        {"UTC0", true, 0},
        {"", false},
        {"CE-1", false},
        {"CET", false},
        {"CET-1CEST,M3.5.0", false},
        {"CET-1CEST,M13.5.0,M10.5.0", false},
        {"CET-1CEST,M3.6.0,M10.5.0", false},
        {"CET-1CEST,J0,J365", false},
        {"CET-1CEST,M3.5.0,M10.5.0/3x", false},
        {"<AB>1", false},
        {"CET-25", false},
    };
    for (const auto& c : cases) {
        const auto rule = parse_posix_rule(c.text);
        ASSERT_EQ(rule.has_value(), c.valid) << c.text;
        // Text that had to be refused leaves nothing more to compare.
        if (!rule) continue;
        EXPECT_EQ(rule->standard.offset, c.standard) << c.text;
        if (rule->daylight) {
            EXPECT_EQ(rule->daylight->offset, c.daylight) << c.text;
        }
    }
}

TEST(TzRule, FindsTheChangesOfEachYear) {
    const auto berlin = *parse_posix_rule("CET-1CEST,M3.5.0,M10.5.0/3");
    // 2024: the last Sundays of March and October, 01:00 UTC.
    EXPECT_EQ(berlin.next_transition(1704067200), (Transition{1711846800, {7200, true, "CEST"}}));
    // Asking at the very second of a change gives the one after it, so a caller can walk through
    // the changes by passing each result back in.
    EXPECT_EQ(berlin.next_transition(1711846800), (Transition{1729990800, {3600, false, "CET"}}));
    // Southern: daylight time at the turn of the year.
    const auto sydney = *parse_posix_rule("AEST-10AEDT,M10.1.0,M4.1.0/3");
    EXPECT_TRUE(sydney.type_at(1704067200).is_dst);
    EXPECT_EQ(sydney.next_transition(1704067200)->at, 1712419200);
    // Daylight time all year: no change ever.
    const auto always = *parse_posix_rule("EST5EDT,0/0,J365/25");
    EXPECT_EQ(always.type_at(1704067200).abbreviation, "EDT");
    EXPECT_EQ(always.type_at(1735689599).abbreviation, "EDT");
    EXPECT_FALSE(always.next_transition(1704067200));
    // Julian days: J60 is 1 March in a leap year too; 59 counts 29 February.
    const auto julian = *parse_posix_rule("AAA0BBB,J60/0,59/0");
    // Day 59 counts from 0, so in 2024 it is 29 February. Daylight time ends there at 00:00 by its
    // own clock, one hour ahead of UTC, hence the 3600 seconds less.
    EXPECT_EQ(julian.next_transition(1704067200)->at, days_from_civil(2024, 2, 29) * 86400 - 3600);
    EXPECT_EQ(julian.next_transition(days_from_civil(2024, 2, 29) * 86400)->at, days_from_civil(2024, 3, 1) * 86400);
}

TEST(TzFile, ReadsRealZoneFilesAndRefusesDamagedOnes) {
    const std::string berlin = read_file("/usr/share/zoneinfo/Europe/Berlin");
    const auto zone = parse_tzif(berlin);
    ASSERT_TRUE(zone);
    ASSERT_TRUE(zone->rule);
    EXPECT_EQ(zone->rule->standard.abbreviation, "CET");
    EXPECT_EQ(zone->type_at(1720000000).abbreviation, "CEST");

    std::string version_one = berlin;  // only the 32-bit block is read
    // Byte 4, right after "TZif", holds the version.
    version_one[4] = '\0';
    EXPECT_EQ(parse_tzif(version_one)->type_at(1720000000).abbreviation, "CEST");

    const auto tiny = parse_tzif(tiny_tzif(1));
    ASSERT_TRUE(tiny);
    // Before the first change the first type holds.
    EXPECT_EQ(tiny->type_at(999), (TimeType{0, false, "AAA"}));
    EXPECT_EQ(tiny->type_at(1000), (TimeType{3600, true, "BBB"}));
    // Version 1 has no footer, so there is no rule to supply changes after the last one listed.
    EXPECT_FALSE(tiny->next_transition(1000));

    // The third text is a full header of 44 bytes whose counts are all zero, so it has no type to
    // use. The last one lacks only the zero that ends "BBB".
    const std::string cases[] = {
        "",         "TZif", "TZif2" + std::string(39, '\0'), berlin.substr(0, berlin.size() / 2),
        "nonsense", tiny_tzif(2),  // a change to a type past the type count
        tiny_tzif(1).substr(0, tiny_tzif(1).size() - 1),
    };
    for (const auto& bytes : cases) EXPECT_FALSE(parse_tzif(bytes)) << bytes.size();

    // A zone file that counts leap seconds does not hold Unix times.
    const std::string right = read_file("/usr/share/zoneinfo/right/UTC");
    if (!right.empty()) {
        EXPECT_FALSE(parse_tzif(right));
    }
}

TEST(TzCalendar, CountsDaysOfTheProlepticGregorianCalendar) {
    struct Case {
        std::int64_t year;
        int month, day;
        std::int64_t days;
    };
    // There is a year 0, so the last day of year -1 is one day before 1 January of year 0, which
    // is day -719528.
    const Case cases[] = {
        {1970, 1, 1, 0},        {1969, 12, 31, -1},   {2000, 2, 29, 11016},
        {2000, 3, 1, 11017},    {1600, 1, 1, -135140}, {2400, 12, 31, 157419},
        {-1, 12, 31, -719529},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << '-' << c.month << '-' << c.day;
        // Back from the day number to the same date, so each case checks both directions.
        const CivilDate back = civil_from_days(c.days);
        EXPECT_EQ(std::tie(back.year, back.month, back.day), std::tie(c.year, c.month, c.day)) << c.days;
    }
}

}  // namespace
}  // namespace zembrel::tz
