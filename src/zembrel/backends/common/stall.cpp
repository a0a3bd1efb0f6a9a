#include "zembrel/backends/common/stall.hpp"

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::common {

ScreenSignature screen_signature(std::string_view text, std::string_view marker) {
    bool ready = false;
    std::size_t start = 0;
    while (!ready) {
        const std::size_t end = text.find('\n', start);
        const std::string line = pyfmt::strip(text.substr(start, end == std::string_view::npos ? end : end - start));
        ready = !line.empty() && line.starts_with(marker);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {std::string(text), ready};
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
