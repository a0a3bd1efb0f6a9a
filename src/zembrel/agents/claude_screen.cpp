#include "zembrel/agents/claude_screen.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include "zembrel/agents/claude.hpp"
#include "zembrel/agents/input_box.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"
#include "zembrel/support/strings.hpp"
#include "zembrel/support/tz.hpp"

namespace zembrel::agents::claude_screen {

namespace {

const regex::Regex& busy_re() {
    static const regex::Regex re(R"(esc(?:ape)?\s+to\s+interrupt)", {.ignore_case = true});
    return re;
}

// The line a running turn shows above the input box: one of the spinner's glyphs, then a word that
// "…" ends ("✻ Proofing…", "✽ Schlepping… (39s)"). A finished turn's line names no word so
// ("✻ Baked for 0s · done 7:04 AM").
const regex::Regex& spinner_re() {
    static const regex::Regex re("^[\u00b7\u2722\u2733\u2736\u273b\u273d*] \\S+\u2026");
    return re;
}

constexpr std::string_view INTERRUPT_HINT = "esc to interrupt";

// A status line whose last segment is the interrupt hint cut short by the pane's width:
// "⏵⏵ auto mode on · esc to…", "… · es…" (a blank may stand before the "…"). A segment cut to
// "…" alone could be any hint.
bool shows_cut_hint(std::string_view line) {
    constexpr std::string_view ELLIPSIS = "\u2026";
    constexpr std::string_view SEPARATOR = "\u00b7 ";
    const std::string status = pyfmt::strip(line);
    if (!status.ends_with(ELLIPSIS)) return false;
    const std::string_view body = std::string_view(status).substr(0, status.size() - ELLIPSIS.size());
    const std::size_t separator = body.rfind(SEPARATOR);
    if (separator == std::string_view::npos) return false;
    const std::string_view segment = body.substr(separator + SEPARATOR.size());
    return !segment.empty() && INTERRUPT_HINT.starts_with(segment);
}

const regex::Regex& interrupted_re() {
    static const regex::Regex re(R"(Interrupted\b.{0,40}What should Claude do instead)",
                                 {.ignore_case = true, .dotall = true});
    return re;
}

const regex::Regex& usage_limit_re() {
    static const regex::Regex re(R"(hit your (?:\w+\s+)?limit|usage limit reached)", {.ignore_case = true});
    return re;
}

constexpr std::string_view MONTH_RE = "(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*";

const regex::Regex& reset_at_re() {
    static const regex::Regex re(std::string(R"(resets?\s+(?:(?P<mday>)") + std::string(MONTH_RE) +
                                     R"(\s+\d{1,2})\s+)?(?:at\s+)?(?:approximately\s+)?)"
                                     R"((?P<time>\d{1,2}(?::\d{2})?\s*[ap]\.?m\.?)(?:\s*\((?P<tz>[^)]+)\))?)",
                                 {.ignore_case = true});
    return re;
}

// The 12-hour clock as the time formats "%I:%M%p" and "%I%p" read it, over the whole text.
const regex::Regex& clock_re() {
    static const regex::Regex re(R"((1[0-2]|0[1-9]|[1-9])(?::([0-5]\d|\d))?(AM|PM))");
    return re;
}

// Zone names read off a screen are outside text: only a short, well-formed key is looked up,
// and only through the time-zone database's own index.
std::optional<tz::Zone> screen_zone(std::string_view name) {
    if (name.size() > 64 || !tz::is_zone_key(name)) return std::nullopt;
    return tz::find_zone(name);
}

std::optional<int> month_number(std::string_view word) {
    static constexpr std::string_view MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    if (word.size() < 3) return std::nullopt;
    std::string abbreviation;
    for (const char c : word.substr(0, 3)) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        abbreviation += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    for (int i = 0; i < 12; ++i) {
        if (MONTHS[i] == abbreviation) return i + 1;
    }
    return std::nullopt;
}

tz::LocalTime next_day(tz::LocalTime time) {
    namespace chr = std::chrono;
    const chr::sys_days today{chr::year(time.year) / chr::month(static_cast<unsigned>(time.month)) /
                              chr::day(static_cast<unsigned>(time.day))};
    const chr::year_month_day tomorrow{today + chr::days(1)};
    time.year = static_cast<int>(tomorrow.year());
    time.month = static_cast<int>(static_cast<unsigned>(tomorrow.month()));
    time.day = static_cast<int>(static_cast<unsigned>(tomorrow.day()));
    return time;
}

}  // namespace

bool is_busy(std::string_view screen) {
    if (busy_re().search(screen)) return true;
    // A narrow pane cuts the hint short, and the narrowest leave it out: the turn is then read from
    // the status line under the box and from the spinner line above it.
    const std::optional<InputFrame> frame = find_input_frame(screen, CLAUDE_CAPABILITIES.ready_marker);
    if (!frame) return false;
    const std::vector<std::string_view> lines = strings::split(screen, '\n');
    for (std::size_t i = frame->bottom + 1; i < lines.size(); ++i) {
        if (shows_cut_hint(lines[i])) return true;
    }
    // Between the spinner line and the box stand only indented rows (tips, notices, a wrapped
    // line) and blank ones.
    for (std::size_t i = frame->top; i-- > 0;) {
        if (lines[i].empty() || lines[i].front() == ' ') continue;
        return spinner_re().search(lines[i]).has_value();
    }
    return false;
}

bool user_interrupted(std::string_view screen) { return interrupted_re().search(screen).has_value(); }

std::optional<UsageLimit> usage_limit(std::string_view screen, double now) {
    const auto notice = usage_limit_re().search(screen);
    if (!notice) return std::nullopt;
    UsageLimit limit;
    if (const auto phrase = reset_at_re().search(screen)) {
        limit.reset_at = resolve_reset_at(phrase->group("mday"), phrase->str("time"), phrase->group("tz"), now);
    }
    const std::vector<std::string> lines = pyfmt::splitlines(screen.substr(notice->start()));
    limit.raw = lines.empty() ? std::string() : pyfmt::strip(lines.front());
    return limit;
}

std::optional<std::pair<int, int>> parse_time_of_day(std::string_view time) {
    std::string normal;
    for (const char32_t c : pyfmt::decode_utf8(time)) {
        if (c == U'.' || pyfmt::is_space(c)) continue;
        pyfmt::append_utf8(normal, c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c);
    }
    const auto clock = clock_re().fullmatch(normal);
    if (!clock) return std::nullopt;
    const auto hour = pyfmt::parse_int(clock->str(1));
    const auto minute = clock->group(2) ? pyfmt::parse_int(*clock->group(2)) : std::optional<long long>(0);
    if (!hour || !minute) return std::nullopt;
    const int h12 = static_cast<int>(*hour % 12);
    return std::pair{clock->str(3) == "PM" ? h12 + 12 : h12, static_cast<int>(*minute)};
}

std::optional<double> resolve_reset_at(const std::optional<std::string>& mday, std::string_view time,
                                       const std::optional<std::string>& zone_name, double now) {
    if (!zone_name) return std::nullopt;
    const auto clock = parse_time_of_day(time);
    if (!clock) return std::nullopt;
    const auto zone = screen_zone(*zone_name);
    if (!zone) return std::nullopt;

    const tz::LocalTime current = zone->local(now);
    // Wall-clock comparison in the zone, the fraction of `now`'s second included: a candidate
    // equal to now stays.
    const bool has_fraction = now != std::floor(now);
    const auto earlier_than_now = [&](const tz::LocalTime& candidate) {
        return candidate < current || (candidate == current && has_fraction);
    };

    tz::LocalTime candidate{current.year, current.month, current.day, clock->first, clock->second, 0};
    if (!mday) {
        if (earlier_than_now(candidate)) candidate = next_day(candidate);
        return zone->to_epoch(candidate);
    }

    const std::size_t space = mday->find(' ');
    const std::string_view month_word = std::string_view(*mday).substr(0, space);
    const std::string day_text = space == std::string::npos ? std::string() : mday->substr(space + 1);
    const auto month = month_number(month_word);
    const auto day = pyfmt::parse_int(day_text);
    if (!month || !day || *day < 1 || *day > 31) return std::nullopt;
    candidate.month = *month;
    candidate.day = static_cast<int>(*day);
    if (!tz::is_valid_date(candidate.year, candidate.month, candidate.day)) return std::nullopt;
    if (earlier_than_now(candidate)) {
        ++candidate.year;
        if (!tz::is_valid_date(candidate.year, candidate.month, candidate.day)) return std::nullopt;
    }
    return zone->to_epoch(candidate);
}

}  // namespace zembrel::agents::claude_screen
