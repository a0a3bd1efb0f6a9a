#include "zembrel/operator/cancel.hpp"

#include <cstdlib>
#include <exception>

#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/operator/arguments.hpp"
#include "zembrel/operator/target.hpp"
#include "zembrel/state/pane_writer.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::operator_ {

CancelOutcome _cancel_role(backends::TerminalBackend& backend, const CancelRequest& request) {
    const std::string& role = request.role;
    const backends::PanePtr pane =
        backend.find_role_pane({.marker = request.root, .role = role, .instance = request.instance});
    if (!pane) {
        logger().error(pyfmt::format("No pane found for role '%s' in workspace '%s'.", {role, request.root}));
        return {};
    }
    const nlohmann::ordered_map<std::string, std::string> pins = config::template_pane_agents(
        backend.get_template_name({.marker = request.root, .instance = request.instance}));
    const auto pinned = pins.find(role);
    const backends::AgentName agent = pinned == pins.end() ? std::nullopt : backends::AgentName(pinned->second);

    // From the interrupt to the replacement instruction, the only keys in the pane: a hand-off or
    // a message typed between them would be cleared away, or glued to the instruction.
    const std::optional<state::PaneWriter> writer = state::PaneWriter::hold(request.root, request.instance, role);
    if (!writer) {
        logger().error(pyfmt::format(
            "Another of zembrel's processes kept typing into the '%s' pane - nothing was stopped. Retry in a moment.",
            {role}));
        return {};
    }
    bool idle = false;
    try {
        idle = backend.interrupt_pane(pane, agent);
    } catch (const backends::AgentNotRunningError& error) {
        // Its pane is a shell: an interrupt key or an instruction would reach the shell.
        logger().error(std::string(error.what()) + " Nothing was stopped.");
        return {};
    }
    if (!idle) {
        logger().error(pyfmt::format(
            "Could not confirm '%s' stopped - it is still running its current turn, and anything sent now would queue "
            "behind it. Nothing was sent. Interrupt the pane yourself (Escape) and retry.",
            {role}));
        return {};
    }
    CancelOutcome outcome{.stopped = true};
    const bool wants_prompt = request.text && !request.text->empty();
    // An agent that never became ready for the fresh session is the backend's warning; the
    // instruction may still go out (into the old conversation), and the report says which.
    if (!request.keep_context) outcome.cleared = backend.send_new(pane, agent);
    // An interrupted turn may leave its prompt in the agent's input (Claude Code puts it back):
    // whatever is typed next would be appended to it and submit the abandoned work again. A fresh
    // session emptied the input before it started; only an instruction for the old conversation
    // needs it done here (not twice: Claude Code quits on a second Ctrl-C within a second). With
    // nothing to type, the pane is left as it is.
    if (wants_prompt && !outcome.cleared) backend.reset_input(pane, agent);
    if (wants_prompt) {
        outcome.re_prompted =
            backend.send_role_prompt(role, pane, {.text = *request.text, .submit = true, .agent = agent});
    }
    backend.activate_pane(pane);
    logger().info(pyfmt::format("'%s' stopped%s%s.", {role, outcome.cleared ? " and cleared" : "",
                                                       outcome.re_prompted ? " and re-prompted" : ""}));
    if (wants_prompt && !outcome.re_prompted) {
        logger().error(pyfmt::format(
            "The replacement instruction was not confirmed sent to '%s' - check its pane and send it again yourself.",
            {role}));
    }
    return outcome;
}

int _run_cancel_command(const argparse::Namespace& args, const BackendResolver& resolve_backend) {
    std::optional<std::string> given_root = args.optional_text("root");
    if (given_root && given_root->empty()) given_root.reset();
    if (!given_root) given_root = backends::common::pane_state_root();
    const std::string root = resolve_root(given_root.value_or(paths::abspath(".")));

    // The given session, else the pane's own, else the project's live one.
    state::Instance instance;
    const std::optional<std::string> given = args.optional_text("instance");
    if (given && !given->empty()) {
        // The panes decide: a named session with no files yet is looked for among them too.
        instance = target_session(root, given, Use::view);
    } else if (const char* from_env = std::getenv("ZEMBREL_INSTANCE")) {
        instance = checked_instance(std::string(from_env));
    } else {
        instance = target_session(root, std::nullopt, Use::change, /*past_ok=*/true);
    }
    const CancelRequest request{.root = root,
                                .instance = instance,
                                .role = args.text("role"),
                                .text = args.optional_text("text"),
                                .keep_context = args.flag("keep_context")};

    // A shell outside the workspace names no backend; the session itself says whether it is a hub's.
    std::unique_ptr<backends::TerminalBackend> backend =
        resolve_backend(args.flag("tmux"), args.flag("cmux"), is_hub_session(root, instance));
    CancelOutcome outcome;
    try {
        backend->run([&](backends::TerminalBackend& running) { outcome = _cancel_role(running, request); });
    } catch (const std::exception& error) {
        // A failed prerequisite ends the process inside run (an ExitRequest, not an error) and
        // passes through here unreported.
        logger().error_with_traceback(pyfmt::format("Cancel failed for role '%s'", {request.role}), error);
        return 1;
    }
    const bool asked_for_prompt = request.text && !request.text->empty();
    return outcome.stopped && (!asked_for_prompt || outcome.re_prompted) ? 0 : 1;
}

}  // namespace zembrel::operator_
