#include "zembrel/messaging/transport.hpp"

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

bool PaneTransport::deliver_raw(std::string_view text, const MsgCtx& ctx) {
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
