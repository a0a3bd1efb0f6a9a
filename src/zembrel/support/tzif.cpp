/*
 * Turns the bytes of a compiled zone file into a table of transitions plus an optional yearly
 * rule, then answers which local time holds at an instant and when it next changes. Parsing runs
 * strictly forward: header, a check that the whole block fits, the block itself, then the footer
 * text, which goes to the rule parser. Both readers keep a position that each read advances, so
 * their calls must follow the order of the format. Lookups use the listed transitions first and
 * the rule past the last of them. The rule's dates become instants through the calendar
 * conversions, which are inverses of each other.
 */
#include "zembrel/support/tzif.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace zembrel::tz {

namespace {

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(std::int64_t year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The array is indexed unchecked, so `month` must already be 1..12.
    return month == 2 && is_leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// ---- POSIX TZ rules ----

class RuleReader {
public:
    // Holds a view, so the text must outlive the reader. A failed read does not rewind;
    // parse_posix_rule gives up at the first failure.
    explicit RuleReader(std::string_view text) : text_(text) {}

    bool done() const { return at_ == text_.size(); }
    // Leaves the position alone when it returns false, which lets callers probe for optional
    // parts.
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // The '\0' at the end of the text is no digit, so the loops in number() stop there without a
    // bounds check of their own.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    // "<+0330>" (quoted: letters, digits, signs) or at least three letters.
    std::optional<std::string> name() {
        const std::size_t start = at_;
        if (take('<')) {
            while (at_ < text_.size() && (is_alpha(text_[at_]) || is_digit(text_[at_]) || text_[at_] == '+' ||
                                          text_[at_] == '-')) {
                ++at_;
            }
            // `start` is the position of '<', so the name begins one character later: "<+0330>"
            // gives "+0330".
            const std::string_view inner = text_.substr(start + 1, at_ - start - 1);
            if (!take('>') || inner.size() < 3) return std::nullopt;
            return std::string(inner);
        }
        while (at_ < text_.size() && is_alpha(text_[at_])) ++at_;
        if (at_ - start < 3) return std::nullopt;
        return std::string(text_.substr(start, at_ - start));
    }

    std::optional<int> number(int max) {
        if (!is_digit(peek())) return std::nullopt;
        long value = 0;
        while (is_digit(peek())) {
            value = value * 10 + (text_[at_++] - '0');
            // Tested after each digit, so a long run of digits is refused before `value` can
            // overflow: with max 167, "1670" passes at 1, 16 and 167 and fails at 1670.
            if (value > max) return std::nullopt;
        }
        return static_cast<int>(value);
    }

    // [+-]hh[:mm[:ss]] in seconds; hours up to `max_hours`.
    std::optional<std::int32_t> duration(int max_hours) {
        // The sign is kept apart from the hours so that it covers minutes and seconds and survives
        // zero hours: "-0:30" gives -(0 + 1800) = -1800. A leading '+' is consumed and changes
        // nothing.
        const int sign = take('-') ? -1 : (take('+'), 1);
        const auto hours = number(max_hours);
        if (!hours) return std::nullopt;
        std::int32_t seconds = *hours * 3600;
        if (take(':')) {
            const auto minutes = number(59);
            if (!minutes) return std::nullopt;
            seconds += *minutes * 60;
            if (take(':')) {
                const auto secs = number(59);
                if (!secs) return std::nullopt;
                seconds += *secs;
            }
        }
        return sign * seconds;
    }

    std::optional<PosixRule::Date> date() {
        PosixRule::Date date;
        if (take('M')) {
            const auto month = number(12);
            if (!month || *month < 1 || !take('.')) return std::nullopt;
            const auto week = number(5);
            if (!week || *week < 1 || !take('.')) return std::nullopt;
            const auto weekday = number(6);
            if (!weekday) return std::nullopt;
            date = {PosixRule::Date::Kind::month_week_day, *weekday, *month, *week};
        } else if (take('J')) {
            const auto day = number(365);
            if (!day || *day < 1) return std::nullopt;
            date = {PosixRule::Date::Kind::julian_no_leap, *day};
        } else {
            const auto day = number(365);
            if (!day) return std::nullopt;
            date = {PosixRule::Date::Kind::julian_zero, *day};
        }
        // Without a '/' the time keeps the default of 7200 set in PosixRule::Date, 02:00 local.
        if (take('/')) {
            // Zone files of version 3 and later allow -167..167 hours here.
            const auto time = duration(167);
            if (!time) return std::nullopt;
            date.time = *time;
        }
        return date;
    }

private:
    static bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The day (since the epoch) on which `date` falls in `year`.
std::int64_t rule_day(const PosixRule::Date& date, std::int64_t year) {
    const std::int64_t january_first = days_from_civil(year, 1, 1);
    switch (date.kind) {
    case PosixRule::Date::Kind::julian_no_leap:
        // Day 60 is 1 March in every year: 29 February is never counted.
        return january_first + date.day - 1 + (is_leap(year) && date.day >= 60 ? 1 : 0);
    case PosixRule::Date::Kind::julian_zero:
        // Unlike the J form, this one counts 29 February: day 59 is 29 February in a leap year and
        // 1 March in others.
        return january_first + date.day;
    case PosixRule::Date::Kind::month_week_day:
        break;
    }
    const std::int64_t first = days_from_civil(year, date.month, 1);
    // The second `+ 7) % 7` keeps the result in 0..6 for months before 1970, where `%` yields a
    // negative remainder.
    const int first_weekday = static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    // Goes to the first wanted weekday of the month, then whole weeks on. For M10.5.0 in 2024, 1
    // October is a Tuesday (2), so (0 - 2 + 7) % 7 = 5 gives 6 October; four weeks more is 3
    // November, which the loop below takes back to 27 October.
    std::int64_t day = first + (date.day - first_weekday + 7) % 7 + 7 * (date.week - 1);
    const std::int64_t next_month = first + days_in_month(year, date.month);
    while (day >= next_month) day -= 7;  // week 5: the last such weekday of the month
    return day;
}

struct YearChanges {
    std::int64_t start;  // into daylight time
    std::int64_t end;    // back to standard time
};

// Each change is written in the local time in force just before it, so the start loses the
// standard offset and the end the daylight one. With "CET-1CEST,M3.5.0,M10.5.0/3", 02:00 - 1 h and
// 03:00 - 2 h both fall at 01:00 UTC. Dereferences `daylight`, so callers must first check that
// the rule has it.
YearChanges changes_in(const PosixRule& rule, std::int64_t year) {
    return {rule_day(rule.start, year) * DAY + rule.start.time - rule.standard.offset,
            rule_day(rule.end, year) * DAY + rule.end.time - rule.daylight->offset};
}

std::int64_t year_of(std::int64_t at) { return civil_from_days(floor_div(at, DAY)).year; }

// ---- TZif ----

class Bytes {
public:
    // Apart from has(), nothing here checks bounds: the caller must confirm the size with has()
    // before it reads or skips. That also keeps `at_` within the data, without which the
    // subtraction in has() would wrap.
    explicit Bytes(std::string_view data) : data_(data) {}
    bool has(std::size_t n) const { return data_.size() - at_ >= n; }
    std::size_t position() const { return at_; }
    std::string_view rest() const { return data_.substr(at_); }
    void skip(std::size_t n) { at_ += n; }
    std::uint8_t u8() { return static_cast<std::uint8_t>(data_[at_++]); }
    std::uint32_t u32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | u8();
        return value;
    }
    // The cast to 32 bits comes before the widening so that the sign carries over: 0xffffffff
    // becomes -1, not 4294967295.
    std::int64_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() {
        // Read in its own statement because the operands of `|` have no fixed order of evaluation,
        // and the high half comes first in the file.
        const std::uint64_t high = u32();
        return static_cast<std::int64_t>(high << 32 | u32());
    }
    std::string_view take(std::size_t n) {
        const std::string_view out = data_.substr(at_, n);
        at_ += n;
        return out;
    }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

struct Header {
    char version = 0;
    std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

    // Bytes in the block after a header. `time_size` is 4 or 8 and also widens the leap-second
    // records, each a time plus a 4-byte count. The casts make the products use size_t rather than
    // 32-bit arithmetic.
    std::size_t data_size(std::size_t time_size) const {
        return std::size_t{timecnt} * time_size + timecnt + std::size_t{typecnt} * 6 + charcnt +
               std::size_t{leapcnt} * (time_size + 4) + isstdcnt + isutcnt;
    }
};

std::optional<Header> read_header(Bytes& in) {
    // The 44 bytes are the magic (4), the version (1), the skipped reserve (15) and six counts of
    // 4, so this one check covers every read below.
    if (!in.has(44) || in.take(4) != "TZif") return std::nullopt;
    Header header;
    header.version = static_cast<char>(in.u8());
    in.skip(15);
    header.isutcnt = in.u32();
    header.isstdcnt = in.u32();
    header.leapcnt = in.u32();
    header.timecnt = in.u32();
    header.typecnt = in.u32();
    header.charcnt = in.u32();
    // Counts far past any real zone are a damaged file, not a reason to allocate.
    if (header.typecnt == 0 || header.typecnt > 256 || header.charcnt == 0 || header.timecnt > 100000 ||
        header.leapcnt > 100000 || (header.isutcnt != 0 && header.isutcnt != header.typecnt) ||
        (header.isstdcnt != 0 && header.isstdcnt != header.typecnt)) {
        return std::nullopt;
    }
    return header;
}

std::optional<ZoneData> read_data(Bytes& in, const Header& header, std::size_t time_size) {
    // Covers all reads in this function, which are unchecked from here on.
    if (!in.has(header.data_size(time_size))) return std::nullopt;
    ZoneData zone;
    zone.times.reserve(header.timecnt);
    for (std::uint32_t i = 0; i < header.timecnt; ++i) {
        zone.times.push_back(time_size == 4 ? in.i32() : in.i64());
        // Times must rise strictly, because the lookups in ZoneData binary-search them.
        if (i > 0 && zone.times[i] <= zone.times[i - 1]) return std::nullopt;
    }
    zone.indices.reserve(header.timecnt);
    for (std::uint32_t i = 0; i < header.timecnt; ++i) {
        zone.indices.push_back(in.u8());
        // ZoneData indexes `types` with these values unchecked, so a bad one has to be refused
        // here.
        if (zone.indices.back() >= header.typecnt) return std::nullopt;
    }
    struct Raw {
        std::int32_t offset;
        bool is_dst;
        std::uint8_t name;
    };
    // The type records come before the table of names they point into, so they wait here until
    // that table has been read.
    std::vector<Raw> raw;
    for (std::uint32_t i = 0; i < header.typecnt; ++i) {
        const auto offset = static_cast<std::int32_t>(in.u32());
        const std::uint8_t dst = in.u8();
        const std::uint8_t name = in.u8();
        // RFC 8536 bounds the offset so that it stays a valid local time.
        if (offset == std::numeric_limits<std::int32_t>::min() || dst > 1 || name >= header.charcnt) return std::nullopt;
        raw.push_back({offset, dst == 1, name});
    }
    const std::string_view names = in.take(header.charcnt);
    for (const Raw& type : raw) {
        // A type gives the position of its name in a table of '\0'-ended strings: in
        // "CET\0CEST\0", 0 is "CET" and 4 is "CEST". A name with no terminator rejects the file.
        const std::size_t end = names.find('\0', type.name);
        if (end == std::string_view::npos) return std::nullopt;
        zone.types.push_back({type.offset, type.is_dst, std::string(names.substr(type.name, end - type.name))});
    }
    // Steps over the parts that are not used, leaving the reader at the footer when this is the
    // 64-bit block.
    in.skip(std::size_t{header.leapcnt} * (time_size + 4) + header.isstdcnt + header.isutcnt);
    return zone;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    // Counted in eras of 400 years from 1 March, so the leap day ends each year.
    year -= month <= 2;
    const std::int64_t era = floor_div(year, 400);
    const std::int64_t year_of_era = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
    // 61 for May, 306 for January.
    const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 146097 is the days in 400 years, and 719468 moves day 0 from 1 March of year 0 to
    // 1970-01-01. That date has era 4, year 369 and day of year 306: 584388 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const std::int64_t day_of_era = days - era * 146097;
    // Takes out the leap days before dividing by 365. Day 1460 is the 29 February that ends year
    // 3: (1460 - 1) / 365 = 3, where a plain division would give 4.
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    // January and February belong to the year that began the previous March, so they get one added
    // back.
    return {year_of_era + era * 400 + (month <= 2), month, day};
}

std::optional<PosixRule> parse_posix_rule(std::string_view text) {
    RuleReader in(text);
    PosixRule rule;
    const auto standard_name = in.name();
    if (!standard_name) return std::nullopt;
    const auto standard_offset = in.duration(24);
    if (!standard_offset) return std::nullopt;
    // POSIX counts offsets west of Greenwich as positive.
    rule.standard = {-*standard_offset, false, *standard_name};
    if (in.done()) return rule;

    const auto daylight_name = in.name();
    if (!daylight_name) return std::nullopt;
    // Daylight time is one hour ahead of standard time unless the text gives an offset of its own.
    std::int32_t daylight_offset = rule.standard.offset + 3600;
    if (in.peek() != ',' && !in.done()) {
        const auto offset = in.duration(24);
        if (!offset) return std::nullopt;
        daylight_offset = -*offset;
    }
    rule.daylight = TimeType{daylight_offset, true, *daylight_name};
    if (in.done()) {
        // No dates given: the rule that POSIX systems have long assumed (the US rule since 2007).
        rule.start = {PosixRule::Date::Kind::month_week_day, 0, 3, 2};
        rule.end = {PosixRule::Date::Kind::month_week_day, 0, 11, 1};
        return rule;
    }
    if (!in.take(',')) return std::nullopt;
    const auto start = in.date();
    if (!start || !in.take(',')) return std::nullopt;
    const auto end = in.date();
    // Text left over after the second date makes the whole rule invalid.
    if (!end || !in.done()) return std::nullopt;
    rule.start = *start;
    rule.end = *end;
    return rule;
}

TimeType PosixRule::type_at(std::int64_t at) const {
    if (!daylight) return standard;
    // The year is taken in standard time, since the offset in force is what is being worked out.
    // Both intervals below include their first instant and exclude their last, so the new type
    // holds from the very second of a change.
    const YearChanges year = changes_in(*this, year_of(at + standard.offset));
    // The northern pattern (start before end in the year) or the southern one (end first).
    const bool in_daylight =
        year.start < year.end ? (at >= year.start && at < year.end) : !(at >= year.end && at < year.start);
    return in_daylight ? *daylight : standard;
}

std::optional<Transition> PosixRule::next_transition(std::int64_t at) const {
    if (!daylight) return std::nullopt;
    const std::int64_t year = year_of(at + standard.offset);
    std::vector<std::int64_t> candidates;
    // The neighbouring years are needed because the next change after a year's last one lies in
    // the following year, and a time of up to 167 hours either way can carry a change across New
    // Year.
    for (std::int64_t y = year - 1; y <= year + 1; ++y) {
        const YearChanges changes = changes_in(*this, y);
        candidates.push_back(changes.start);
        candidates.push_back(changes.end);
    }
    // Under a southern rule the end comes before the start within a year, so the pairs are not in
    // order as pushed.
    std::sort(candidates.begin(), candidates.end());
    for (const std::int64_t candidate : candidates) {
        if (candidate <= at) continue;
        // A rule for daylight time all year ends one year's period where the next begins.
        TimeType after = type_at(candidate);
        if (!(after == type_at(candidate - 1))) return Transition{candidate, std::move(after)};
    }
    return std::nullopt;
}

TimeType ZoneData::type_at(std::int64_t at) const {
    if (times.empty()) return rule ? rule->type_at(at) : types.front();
    if (at < times.front()) return types.front();
    // Strictly after: at the last listed instant itself the file's own type applies, not the rule.
    if (at > times.back() && rule) return rule->type_at(at);
    // upper_bound finds the first transition after `at`, so the one before it is in force. With
    // times {100, 200}, 150 uses indices[0] and 200 uses indices[1]. The check against
    // times.front() keeps the position from becoming -1.
    const auto after = std::upper_bound(times.begin(), times.end(), at);
    return types[indices[static_cast<std::size_t>(after - times.begin() - 1)]];
}

std::optional<Transition> ZoneData::next_transition(std::int64_t at) const {
    const auto after = std::upper_bound(times.begin(), times.end(), at);
    if (after != times.end()) {
        // A listed transition is returned even if its type equals the previous one, whereas the
        // rule's next_transition passes over changes that alter nothing.
        return Transition{*after, types[indices[static_cast<std::size_t>(after - times.begin())]]};
    }
    if (!rule) return std::nullopt;
    return rule->next_transition(times.empty() ? at : std::max(at, times.back()));
}

std::optional<ZoneData> parse_tzif(std::string_view bytes) {
    Bytes in(bytes);
    const auto first = read_header(in);
    if (!first) return std::nullopt;
    if (first->version == '\0') {
        if (first->leapcnt != 0) return std::nullopt;
        return read_data(in, *first, 4);
    }
    // Version 2 and later repeat the data with 64-bit times after the 32-bit block, then the footer.
    if (!in.has(first->data_size(4))) return std::nullopt;
    // The 32-bit block is skipped unread, so its leap-second count is not tested; only that of the
    // 64-bit block decides.
    in.skip(first->data_size(4));
    const auto second = read_header(in);
    if (!second || second->leapcnt != 0) return std::nullopt;
    auto zone = read_data(in, *second, 8);
    if (!zone) return std::nullopt;
    const std::string_view footer = in.rest();
    // The footer is the rule between two newlines. An empty one (`end` is 1) or one that does not
    // parse leaves `rule` unset, and the last listed type then holds for good.
    if (footer.size() >= 2 && footer.front() == '\n') {
        const std::size_t end = footer.find('\n', 1);
        if (end != std::string_view::npos && end > 1) zone->rule = parse_posix_rule(footer.substr(1, end - 1));
    }
    return zone;
}

}  // namespace zembrel::tz
