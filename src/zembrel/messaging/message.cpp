/*
 * Types a one-off message into another role's pane, opening that pane first when it is missing.
 * main checks the request and runs _send inside the backend; _send looks up the target's agent,
 * gets the pane from find_or_reveal and makes up to two delivery attempts. Its boolean result
 * becomes the exit status. find_or_reveal also serves the ask command, so a change to when it
 * returns null affects both.
 */
#include "zembrel/messaging/message.hpp"

#include <ostream>

#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/backends/common/reveal_turn.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/messaging/transport.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/argparse.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::messaging::msg {

namespace {

argparse::Parser message_parser(const std::string& program) {
    argparse::Parser parser({.prog = program,
                             .description = "Send an ad hoc message into another pipeline role's pane."});
    parser.add_argument({.names = {"role"}, .help = "Target role, e.g. principal, implementer, reviewer"});
    parser.add_argument({.names = {"text"}, .help = "Message text"});
    return parser;
}

backends::AgentName target_agent_of(const std::optional<std::string>& template_name, const std::string& role) {
    // The agent comes from the template's table, not from the pane itself. A role missing from the
    // table gives none, which the transport selection and the input reset then receive.
    const auto agents = config::template_pane_agents(template_name);
    const auto found = agents.find(role);
    if (found == agents.end()) return std::nullopt;
    return found->second;
}

}  // namespace

const log::Logger& logger() {
    static const log::Logger logger("zembrel.messaging");
    return logger;
}

backends::PanePtr find_or_reveal(backends::TerminalBackend& backend, const FindOrRevealArgs& args) {
    // A first look without the reveal lock, enough whenever the pane is already open.
    backends::PanePtr pane =
        backend.find_role_pane({.marker = args.root, .role = args.target_role, .instance = args.instance});
    if (pane) return pane;
    // Only known roles can be opened. A pane under another name can still be found by the look
    // above, but is never created.
    if (!state::is_canonical_role(args.target_role)) return nullptr;
    // A missing name and an empty one both fall back to the default template.
    const std::string name = args.template_name && !args.template_name->empty()
                                 ? *args.template_name
                                 : std::string(config::DEFAULT_TEMPLATE);
    // Looked up before the reveal turn is taken, so other processes are not kept waiting for it.
    const config::Template template_ = config::get_template(name);
    // Another process (a hand-off, another message) may be opening the pane, or have opened it
    // since this one looked: opened only if still missing under the role's reveal lock.
    const backends::common::RevealTurn turn =
        backends::common::take_reveal_turn(backend, args.root, args.instance, args.target_role, logger());
    // Somebody else settled the matter first, so the pane carried by the turn is the result and
    // nothing is opened.
    if (!turn.to_open()) return turn.pane;
    // Opening starts from the sender's own pane. If that cannot be found, there is nothing to open
    // from and the caller gets null.
    const backends::PanePtr source =
        backend.find_role_pane({.marker = args.root, .role = args.sender_role, .instance = args.instance});
    if (!source) return nullptr;
    // The turn is a local, so it stays alive until reveal_role has returned. Letting go of it
    // earlier would let a second process open the same role again. An absent instance is passed on
    // as an empty string.
    return backend.reveal_role({.marker = args.root,
                                .instance = args.instance.value_or(""),
                                .root = args.root,
                                .template_ = template_,
                                .role = args.target_role,
                                .source = source});
}

bool _send(backends::TerminalBackend& backend, const SendArgs& args) {
    const std::optional<std::string> template_name =
        backend.get_template_name({.marker = args.root, .instance = args.instance});
    const backends::AgentName agent = target_agent_of(template_name, args.target_role);
    const backends::PanePtr destination = find_or_reveal(backend, {.root = args.root,
                                                                   .instance = args.instance,
                                                                   .sender_role = args.sender_role,
                                                                   .target_role = args.target_role,
                                                                   .template_name = template_name});
    // Checked before the context is built, since everything after this needs a pane to type into.
    if (!destination) {
        logger().error(pyfmt::format(
            "No pane found or creatable for role '%s' in workspace '%s' - message not sent",
            {args.target_role, args.root}));
        return false;
    }
    const MsgCtx ctx{.root = args.root,
                     .instance = args.instance,
                     .sender_role = args.sender_role,
                     .target_role = args.target_role,
                     .target_agent = agent,
                     .destination = destination,
                     .backend = backend};
    bool taken = false;
    try {
        // Both attempts and the reset between them are one writer's keys.
        const std::optional<state::PaneWriter> writer = hold_destination(ctx);
        // Without the writer's hold nothing is typed, so that keys from two senders do not mix in
        // one input line.
        if (!writer) return false;
        taken = select_transport(agent)->deliver(args.text, ctx);
        if (!taken) {
            // A text the agent never submitted may still sit in its input line: cleared first, so
            // the second attempt does not type it twice.
            backend.reset_input(destination, agent);
            // The second attempt uses the pane transport whatever was selected for the first, so a
            // message that the agent's own transport could not place is still typed directly.
            taken = PaneTransport().deliver(args.text, ctx);
        }
    } catch (const backends::AgentNotRunningError& error) {
        // An agent that is not running ends the sending from either attempt: when the first one
        // throws, the reset and the second attempt are skipped.
        logger().error(std::string(error.what()) + " Message not delivered.");
        return false;
    }
    if (!taken) {
        logger().error(pyfmt::format(
            "The agent in the '%s' pane did not take the message from '%s' - message not delivered",
            {args.target_role, args.sender_role}));
        return false;
    }
    logger().info(pyfmt::format("Sent message %s -> %s", {args.sender_role, args.target_role}));
    return true;
}

int main(const std::vector<std::string>& argv, const Services& services) {
    log::configure(log::Format::bare, log::Level::info, log::stream_sink(stderr));
    const std::string& program = argv.front();
    const argparse::Namespace parsed = message_parser(program).parse_args(
        std::vector<std::string>(argv.begin() + 1, argv.end()), {.out = services.out, .err = services.err});
    const std::string target = parsed.text("role");
    const std::string text = parsed.text("text");

    std::ostream& err = *services.err;
    const PaneEnv env = read_pane_env(services);
    // Must precede any use of the role and root, which are optional and are dereferenced below
    // without another test.
    if (const std::optional<std::string> refusal = refuse_exchange(program, env, target)) {
        err << *refusal << "\n";
        return 1;
    }
    if (target == *env.role) {
        err << program << ": can't message your own role\n";
        return 1;
    }

    // Stays false unless _send reports success, so a callback that never finishes cannot yield
    // status 0.
    bool delivered = false;
    try {
        const std::unique_ptr<backends::TerminalBackend> backend = services.get_backend();
        backend->run([&](backends::TerminalBackend& running) {
            delivered = _send(running, {.root = *env.root,
                                        .instance = env.instance,
                                        .sender_role = *env.role,
                                        .target_role = target,
                                        .text = text});
        });
    } catch (const std::exception& error) {
        // Covers getting the backend as well as running it. There are no exchange files to undo
        // here, unlike in the ask command, so reporting the error is enough.
        logger().error_with_traceback(program + " failed", error);
        err << program << ": failed to send: " << error_representation(error) << "\n";
        return 1;
    }
    // A false result needs no further message for a missing pane, a stopped agent or a refused
    // text, as _send has logged those.
    return delivered ? 0 : 1;
}

}  // namespace zembrel::messaging::msg
