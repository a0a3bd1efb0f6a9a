// The last step of every message one role sends into another role's pane: the text is typed into
// the target pane through the terminal backend, submitted, and that pane brought to the front,
// with the pane's writer lock (state::PaneWriter) held from the ready wait to the confirmation.
// Nothing is kept between calls; only a lock held too long by another writer is logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/backends/base.hpp"
#include "zembrel/state/pane_writer.hpp"

namespace zembrel::messaging {

// One delivery. `root` and `instance` travel with it for the callers; the transport reads the
// sender for the frame and the backend, target role, destination and agent for the delivery.
struct MsgCtx {
    std::string root;
    std::optional<std::string> instance;
    std::string sender_role;
    std::string target_role;
    // The target pane's agent program as the workspace's template names it; none: the default.
    backends::AgentName target_agent;
    backends::PanePtr destination;
    backends::TerminalBackend& backend;
};

// A delivery channel. Both operations answer whether the target's agent took the text; the
// errors of the backend (a multiplexer command that failed or timed out) pass through.
// The target pane's writer lock, waited for; none, after an error line saying nothing was typed,
// when another of the tool's writers kept it too long.
std::optional<state::PaneWriter> hold_destination(const MsgCtx& ctx);

class MessageTransport {
public:
    virtual ~MessageTransport() = default;
    // `text` framed as a message from the context's sender.
    virtual bool deliver(std::string_view text, const MsgCtx& ctx) = 0;
    // `text` as it is.
    virtual bool deliver_raw(std::string_view text, const MsgCtx& ctx) = 0;
};

// Types into the destination pane with submit, then focuses that pane. Holds nothing.
class PaneTransport : public MessageTransport {
public:
    bool deliver(std::string_view text, const MsgCtx& ctx) override;
    // The text loses its control characters (line breaks kept): it is typed into a terminal. The
    // pane is focused only after the backend returned; when it raised, the focus stays.
    bool deliver_raw(std::string_view text, const MsgCtx& ctx) override;
};

// "[msg from <sender>] <text> ": the text unchanged, one blank after it.
std::string frame_message(std::string_view sender_role, std::string_view text);

// The transport for a target agent: the pane transport for every agent.
std::unique_ptr<MessageTransport> select_transport(const backends::AgentName& target_agent);

}  // namespace zembrel::messaging
