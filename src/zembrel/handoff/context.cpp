/*
 * Helpers shared by the hand-off code: a common logger, the filter that strips control characters
 * from text, desktop notifications built on that filter, and the lock on a role's pane.
 */
#include "zembrel/handoff/context.hpp"

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::handoff {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.handoff");
    return instance;
}

std::string without_controls(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    // The filter works on code points, not bytes, because 0x80 to 0x9f also occur as continuation
    // bytes inside ordinary UTF-8 characters. Malformed input is replaced before decoding.
    for (const char32_t c : pyfmt::decode_utf8(pyfmt::decode_replace(text))) {
        if (c == U'\n' && keep_line_feeds) {
            out += '\n';
            continue;
        }
        // Tabs and carriage returns are dropped here too, with nothing put in their place.
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) continue;
        pyfmt::append_utf8(out, c);
    }
    return out;
}

void notify(const Context& ctx, std::string_view title, std::string_view message) {
    ctx.backend.notify({.title = without_controls(title, false),
                        .message = without_controls(message),
                        .marker = ctx.root,
                        .instance = ctx.instance});
}

std::optional<state::PaneWriter> hold_pane(const Context& ctx, const std::string& role, std::string_view what) {
    std::optional<state::PaneWriter> writer = state::PaneWriter::hold(ctx.root, ctx.instance, role, ctx.clock);
    if (!writer) {
        logger().warning(pyfmt::format("Another of zembrel's processes kept typing into the pane of role '%s' - %s "
                                       "is not typed into it now",
                                       {role, std::string(what)}));
    }
    // The caller must check for none and keep the returned writer alive for as long as it types.
    return writer;
}

}  // namespace zembrel::handoff
