/*
 * Carries a text from framing to focus: deliver adds the sender's frame and hands over to
 * deliver_raw, which takes the target pane's writer lock, filters the text, has the backend type
 * and submit it, and then focuses the pane. The lock object is a local of deliver_raw, so it
 * outlives the focus change.
 */
#include "zembrel/messaging/transport.hpp"

#include "zembrel/state/pane_writer.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/terminal_text.hpp"

namespace zembrel::messaging {

std::string frame_message(std::string_view sender_role, std::string_view text) {
    std::string framed = "[msg from ";
    framed += sender_role;
    framed += "] ";
    framed += text;
    framed += ' ';
    return framed;
}

bool PaneTransport::deliver(std::string_view text, const MsgCtx& ctx) {
    return deliver_raw(frame_message(ctx.sender_role, text), ctx);
}

// The lock is keyed by root, instance and target role, not by the pane object, so the context's
// role must be the one that owns its destination.
std::optional<state::PaneWriter> hold_destination(const MsgCtx& ctx) {
    std::optional<state::PaneWriter> writer = state::PaneWriter::hold(ctx.root, ctx.instance, ctx.target_role);
    if (!writer) {
        static const log::Logger logger("zembrel.messaging");
        logger.error("Another of zembrel's processes kept typing into the '" + ctx.target_role +
                     "' pane - nothing was typed there");
    }
    return writer;
}

bool PaneTransport::deliver_raw(std::string_view text, const MsgCtx& ctx) {
    // Its keys alone in the pane until the text is taken: another writer's between them would glue
    // two texts into one submission, or empty this one.
    const std::optional<state::PaneWriter> writer = hold_destination(ctx);
    // The same false as for a text the agent did not take; only the logged error tells the two
    // apart.
    if (!writer) return false;
    const bool taken = ctx.backend.send_role_prompt(
        ctx.target_role, ctx.destination,
        {.text = terminal_text::paste_safe(text), .submit = true, .agent = ctx.target_agent});
    ctx.backend.activate_pane(ctx.destination);
    return taken;
}

std::unique_ptr<MessageTransport> select_transport(const backends::AgentName&) {
    return std::make_unique<PaneTransport>();
}

}  // namespace zembrel::messaging
