#include "zembrel/backends/common/stall.hpp"

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::common {

namespace {

// The glyphs the agent programs animate on a running turn's screen: Claude Code's spinner and its
// tool bullet that blinks (observed on Claude Code 2.1), the bullets of other agents' busy lines.
constexpr char32_t TICKING_GLYPHS[] = {U'\u00b7', U'\u2722', U'\u2733', U'\u2736', U'\u273b', U'\u273d',
                                       U'\u25cf', U'\u2022', U'*'};

bool ticks(char32_t c) {
    for (const char32_t glyph : TICKING_GLYPHS) {
        if (c == glyph) return true;
    }
    return false;
}

// Digits dropped, animated glyphs read as blanks (a blinking bullet is a blank half the time).
std::string without_ticking(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = pyfmt::next_code_point(text, pos);
        if (c >= U'0' && c <= U'9') continue;
        if (ticks(c)) {
            out += ' ';
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace

ScreenSignature agent_screen_signature(std::string_view text, const agents::Agent& agent) {
    // Drawn and idle is ready, whether or not the glyph shows: a long text scrolls it off.
    if (!agent.is_busy(text)) return {std::string(text), agent.input_box(text).drawn()};
    return {without_ticking(text), false};
}

StallCheck stall_decision(const std::optional<StallRecord>& previous, const PaneSighting& seen,
                          double stall_after_seconds) {
    // The previous record's "ready" does not matter: a ready pass already restarted the clock.
    if (!previous || previous->text != seen.text || seen.ready) {
        return {StallRecord{seen.text, seen.ready, seen.now}, false};
    }
    const double seen_at = previous->seen_at;
    return {StallRecord{seen.text, seen.ready, seen_at}, seen.now - seen_at >= stall_after_seconds};
}

IdleCheck idle_completion_decision(const std::optional<IdleRecord>& previous, const PaneSighting& seen,
                                   double idle_after_seconds) {
    if (!seen.ready) return {IdleRecord{seen.text, seen.ready, seen.now}, false};
    const bool unchanged = previous && previous->ready && previous->text == seen.text;
    const double since = unchanged ? previous->since : seen.now;
    return {IdleRecord{seen.text, seen.ready, since}, seen.now - since >= idle_after_seconds};
}

}  // namespace zembrel::backends::common
