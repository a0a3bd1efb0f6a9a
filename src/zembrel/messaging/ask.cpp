/*
 * Puts a question from one role to another and blocks until an answer file appears or the time
 * runs out. The ask mode checks the request, writes the question and the in-flight record, has the
 * backend type the prompt into the target's pane, then polls for the reply. The two processes
 * share nothing but those files, so both are written before the prompt is typed: the target may
 * answer as soon as it sees it. Failed deliveries and time-outs remove the in-flight record again,
 * because a stale one would block the target's own asks.
 */
#include "zembrel/messaging/ask.hpp"

#include <algorithm>
#include <memory>
#include <ostream>

#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/messaging/exchange.hpp"
#include "zembrel/messaging/message.hpp"
#include "zembrel/messaging/reply.hpp"
#include "zembrel/messaging/transport.hpp"
#include "zembrel/state/deferrals.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/argparse.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/interrupt_cleanup.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/uuid.hpp"

namespace zembrel::messaging::ask {

namespace {

argparse::Parser ask_parser(const std::string& program) {
    argparse::Parser parser(
        {.prog = program,
         .description =
             "Ask another pipeline role's pane a blocking question and wait for its reply, without ending your own "
             "turn."});
    parser.add_argument({.names = {"role"}, .help = "Target role, e.g. principal, planner"});
    parser.add_argument({.names = {"question"}, .help = "The question text"});
    // The help text is built from the same constant as the default, so the two cannot drift apart.
    // Zero and negative values are accepted here; the ask mode treats both as no waiting time.
    parser.add_argument({.names = {"--timeout"},
                         .type = argparse::Type::integer,
                         .default_value = argparse::Value(std::int64_t{DEFAULT_TIMEOUT_SECONDS}),
                         .help = "Seconds to wait before bouncing (default: " +
                                 std::to_string(DEFAULT_TIMEOUT_SECONDS) + ")."});
    return parser;
}

// Removes the in-flight record when the waiting command is ended from outside (the agent
// interrupting or timing out its shell command): a record nobody waits on any more would refuse
// every later ask from the target back to the asker as reciprocal. Best effort: without `rm`
// the ask goes on unguarded.
std::unique_ptr<interrupt_cleanup::Guard> guard_inflight(const std::string& path) {
    try {
        // The command is passed as separate arguments, so a path with blanks stays one argument.
        // The "--" keeps a path that begins with a dash from being read as an option, and -f makes
        // an already removed record no error.
        return std::make_unique<interrupt_cleanup::Guard>(std::vector<std::string>{"rm", "-f", "--", path});
    } catch (const Error& error) {
        logger().debug(std::string("Could not guard the in-flight record: ") + error.what());
        return nullptr;
    }
}

}  // namespace

const log::Logger& logger() {
    static const log::Logger logger("zembrel.ask");
    return logger;
}

// The returned views point at string literals, so they stay valid for the whole run. A timed-out
// ask to "planner" gives "specification", one to "reviewer" gives "authority".
std::string_view gap_for_target(std::string_view target) {
    if (target == "researcher") return "verification";
    if (target == "planner") return "specification";
    return "authority";
}

std::string new_ask_id() {
    // With the hyphens gone, a UUID starting "1b4e28ba-2fa1-4" gives "1b4e28ba2fa1". The fixed
    // version digit of a random UUID is the 13th, so the 12 kept digits are all random, 48 bits in
    // total.
    std::string hex = uuid::uuid4();
    std::erase(hex, '-');
    return hex.substr(0, 12);
}

std::string ask_prompt(std::string_view ask_id, std::string_view asker, std::string_view question) {
    const std::string id(ask_id);
    // White space is collapsed over the whole text, so line breaks in the question become blanks:
    // "Why\n  two?" is typed as "Why two?". The final blank is added outside the call because
    // collapsing would strip it.
    return _one_line("[ask " + id + " from " + std::string(asker) + "] " + std::string(question) +
                     " Reply by running: zembrel-ask --reply " + id + " \"<answer>\"") +
           " ";
}

std::string timeout_marker(std::string_view gap, std::string_view target, std::string_view question) {
    // Only the question is collapsed, and it comes last. A question with line breaks therefore
    // cannot add a "gap:" or "route:" line of its own to the marker.
    return "gap: " + std::string(gap) + "\nroute: " + std::string(target) + "\n" + _one_line(question);
}

AskDelivery _deliver_ask(backends::TerminalBackend& backend, const DeliverAskArgs& args) {
    const std::optional<std::string> template_name =
        backend.get_template_name({.marker = args.root, .instance = args.instance});
    const auto agents = config::template_pane_agents(template_name);
    const auto found = agents.find(args.target);
    // A target the template does not list gets no agent name; the transport is then selected with
    // none.
    const backends::AgentName agent = found == agents.end() ? std::nullopt : backends::AgentName(found->second);
    const backends::PanePtr destination = msg::find_or_reveal(backend, {.root = args.root,
                                                                       .instance = args.instance,
                                                                       .sender_role = args.asker,
                                                                       .target_role = args.target,
                                                                       .template_name = template_name});
    // Returned before any transport is chosen, so the caller can report a missing pane apart from
    // an agent that did not take the text.
    if (!destination) return AskDelivery::no_pane;
    const MsgCtx ctx{.root = args.root,
                     .instance = args.instance,
                     .sender_role = args.asker,
                     .target_role = args.target,
                     .target_agent = agent,
                     .destination = destination,
                     .backend = backend};
    try {
        // One attempt only: unlike _send in message.cpp, there is no input reset and no second try
        // through the pane.
        const bool taken = select_transport(agent)->deliver_raw(ask_prompt(args.ask_id, args.asker, args.question), ctx);
        return taken ? AskDelivery::delivered : AskDelivery::not_taken;
    } catch (const backends::AgentNotRunningError& error) {
        logger().error(error.what());
        // An agent that is not running counts as a question not taken, so the caller clears the
        // record and ends with status 1. Other exceptions pass through to the handlers in
        // _run_ask_mode.
        return AskDelivery::not_taken;
    }
}

void _focus_role(backends::TerminalBackend& backend, const std::string& root, const std::optional<std::string>& instance,
                 const std::string& role) noexcept {
    try {
        const backends::PanePtr pane = backend.find_role_pane({.marker = root, .role = role, .instance = instance});
        // A pane closed in the meantime is no error; the focus then stays where it is.
        if (pane) backend.activate_pane(pane);
    } catch (const std::exception& error) {
        logger().log_with_traceback(log::Level::debug, pyfmt::format("Could not focus '%s' (non-fatal)", {role}), error);
    }
}

int _run_ask_mode(const std::vector<std::string>& argv, const Services& services) {
    const std::string& program = argv.front();
    // The program name is cut off before parsing, so argv must hold at least one element.
    const argparse::Namespace parsed = ask_parser(program).parse_args(
        std::vector<std::string>(argv.begin() + 1, argv.end()), {.out = services.out, .err = services.err});
    const std::string target = parsed.text("role");
    const std::string question = parsed.text("question");
    const std::int64_t timeout = parsed.integer("timeout");

    std::ostream& err = *services.err;
    clock::Clock& clock = services.clock_ref();
    const PaneEnv env = read_pane_env(services);
    // This check has to come before the role and root are dereferenced below, since both are
    // optional in the environment.
    if (const std::optional<std::string> refusal = refuse_exchange(program, env, target)) {
        err << *refusal << "\n";
        return 1;
    }
    const std::string& asker = *env.role;
    const std::string& root = *env.root;
    const state::Instance& instance = env.instance;
    if (target == asker) {
        err << program << ": can't ask your own role\n";
        return 1;
    }
    // The roles are swapped on purpose: the lookup is for an ask in the opposite direction. When
    // planner asks researcher, this reads "planner-from-researcher", while the record written
    // further down is "researcher-from-planner".
    if (const std::optional<std::string> waiting = _read_inflight(root, instance, asker, target)) {
        err << program << ": '" << target << "' already asked you something (id " << *waiting
            << ") and is waiting on your reply - answer it first: zembrel-ask --reply " << *waiting
            << " \"<answer>\". Refusing to open a second, reciprocal ask (it would deadlock both panes).\n";
        return 1;
    }

    // From here on there is state on disk. Each way out that follows without a delivered question
    // must clear the in-flight record.
    const std::string ask_id = new_ask_id();
    _write_question(root, instance, ask_id, asker, target, question, clock);
    _write_inflight(root, instance, target, asker, ask_id);

    AskDelivery delivery = AskDelivery::no_pane;
    // Kept for giving the focus back once the answer is in: its prerequisites held for the
    // delivery, so the focus needs no second start that could end the process.
    std::unique_ptr<backends::TerminalBackend> backend;
    try {
        backend = services.get_backend();
        backend->run([&](backends::TerminalBackend& running) {
            // The outcome leaves the callback through the captured variable. It starts as no_pane,
            // so it reads as "not sent" until the delivery has returned a result.
            delivery = _deliver_ask(running, {.root = root,
                                              .instance = instance,
                                              .asker = asker,
                                              .target = target,
                                              .ask_id = ask_id,
                                              .question = question});
        });
    } catch (const std::exception& error) {
        logger().error_with_traceback(program + " failed to deliver", error);
        // Without this the target would be told to answer a question it may never have seen, and
        // its own asks to this role would be refused.
        _clear_inflight(root, instance, target, asker);
        err << program << ": failed to deliver: " << error_representation(error) << "\n";
        return 1;
    } catch (const ExitRequest&) {
        // The backend cannot run here and ends the process; nobody will answer this question.
        _clear_inflight(root, instance, target, asker);
        throw;
    }
    if (delivery != AskDelivery::delivered) {
        _clear_inflight(root, instance, target, asker);
        if (delivery == AskDelivery::no_pane) {
            err << program << ": no pane found or creatable for role '" << target << "' - question not sent\n";
        } else {
            err << program << ": the agent in the '" << target
                << "' pane did not take the question - question not sent\n";
        }
        return 1;
    }
    // Held in a local so that it lives through the whole wait. It may be null, and nothing below
    // depends on it.
    const std::unique_ptr<interrupt_cleanup::Guard> guard = guard_inflight(_inflight_path(root, instance, target, asker));
    // Journalled only after delivery, so a question that was not sent leaves no "ask" event.
    state::journal::append_event(root, instance, {.role = asker, .event = "ask", .detail = target}, clock);

    // The monotonic clock keeps the wait independent of changes to the system time. A timeout of
    // -5 becomes 0, the loop is then never entered and the time-out path runs at once.
    const double deadline = clock.monotonic() + static_cast<double>(std::max<std::int64_t>(timeout, 0));
    while (clock.monotonic() < deadline) {
        // The test is whether a reply exists, not whether it has text: an empty reply file ends
        // the wait with a blank line and status 0.
        if (const std::optional<std::string> answer = _read_reply(root, instance, ask_id)) {
            _focus_role(*backend, root, instance, asker);
            *services.out << *answer << "\n" << std::flush;
            return 0;
        }
        // The deadline is checked only between sleeps. With a timeout of 5 the reply is looked for
        // at about 0, 2 and 4 seconds, and the loop ends at about 6.
        clock.sleep(POLL_INTERVAL_SECONDS);
    }

    // Cleared before the marker is written, because that write can throw and the record must not
    // outlive the wait.
    _clear_inflight(root, instance, target, asker);
    const std::string gap(gap_for_target(target));
    // The marker belongs to the asker, which is the role left blocked; the target appears only as
    // the route inside it.
    const std::string marker_path = state::blocked_marker_path(root, asker, instance);
    state::write_state_file(marker_path, timeout_marker(gap, target, question));
    // Comes after the marker so that the entry's pointer, given relative to the root, names a file
    // that is already there. A failure here is only logged: the marker already carries the
    // hand-off.
    try {
        state::deferrals::append_entry(root, instance,
                                       {.role = asker,
                                        .kind = "deferred",
                                        .summary = "Asked " + target + ": " + _one_line(question) + " (timed out)",
                                        .pointer = paths::relpath(marker_path, root),
                                        .gap = gap},
                                       clock);
    } catch (const Error& error) {
        logger().debug(std::string("Could not record the deferral: ") + error.what());
    }
    state::journal::append_event(root, instance, {.role = asker, .event = "ask_timeout", .detail = target}, clock);
    err << program << ": no reply from '" << target << "' after " << timeout << "s - wrote " << marker_path
        << " with gap: " << gap << ", route: " << target << ". Stop now.\n";
    return 1;
}

int main(const std::vector<std::string>& argv, const Services& services) {
    log::configure(log::Format::bare, log::Level::info, log::stream_sink(stderr));
    // Whole arguments are compared, so a question that merely contains "--reply" among other words
    // still runs the ask mode.
    const bool reply = std::find(argv.begin() + 1, argv.end(), "--reply") != argv.end();
    return reply ? _run_reply_mode(argv, services) : _run_ask_mode(argv, services);
}

}  // namespace zembrel::messaging::ask
