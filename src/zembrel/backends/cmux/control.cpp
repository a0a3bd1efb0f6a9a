/*
 * Connects the shared pane procedures to one cmux surface by handing them small callables for
 * capturing, typing and pressing keys. Each operation resolves the agent adapter before it touches
 * the surface, so a bad agent name raises with nothing sent. Interrupting and resetting go through
 * a capture that can report failure, because an unreadable screen must not pass for an idle agent.
 * Retuning and relaunching poll with the plain capture instead, and the stall probe reads the
 * screen once and sends nothing. No state is kept here between calls.
 */
#include "zembrel/backends/cmux/control.hpp"

#include <algorithm>
#include <memory>

#include "zembrel/backends/cmux/delivery.hpp"
#include "zembrel/backends/common/relaunch.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/common/stall.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::cmux {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.backends.cmux");
    return instance;
}

// Runs a procedure whose answer an unreadable screen must not decide: then false, with a warning
// naming what was not done.
bool on_readable_screen(const cli::SurfaceTarget& target, const std::string& consequence,
                        const std::function<bool(const common::Capture&)>& procedure) {
    // The capture handed over is the one that answers none on refusal, which lets the shared
    // wrapper tell an unreadable screen from an empty one.
    return common::on_readable_screen([&target] { return try_capture(target); }, logger(),
                                      "surface " + target.surface_ref, consequence, "cmux", procedure);
}

// The target is copied into the callable, so it stays valid whatever becomes of the caller's
// reference.
common::Capture lenient_capture(const cli::SurfaceTarget& target) {
    return [target] { return cli::capture_pane(target); };
}

common::SendKey key_sender(const cli::SurfaceTarget& target) {
    return [target](const std::string& key) { cli::send_key(target, key); };
}

}  // namespace

bool interrupt_pane(const cli::SurfaceTarget& target, const AgentCheck& check, const AgentName& agent,
                    const common::Pacing& pacing) {
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(agent);
    // The check comes directly before the procedure that may press keys, so an absent agent raises
    // here and no interrupt key reaches the shell in its place.
    check.require();
    return on_readable_screen(target, "not counting its agent as stopped", [&](const common::Capture& capture) {
        return common::interrupt_until_idle(*adapter, capture, key_sender(target), pacing);
    });
}

bool reset_input(const cli::SurfaceTarget& target, const AgentCheck& check, const AgentName& agent,
                 const common::Pacing& pacing) {
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(agent);
    check.require();
    return on_readable_screen(target, "leaving its input alone", [&](const common::Capture& capture) {
        return common::clear_input_if_idle(*adapter, capture, key_sender(target), pacing);
    });
}

bool retune_role(const std::string& role, const cli::SurfaceTarget& target, const AgentCheck& check,
                 const RetuneRoleArgs& args, const common::Pacing& pacing) {
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(args.agent);
    // An empty list means the adapter has nothing to type for this model and effort, so the answer
    // is false before any wait or presence check.
    std::vector<std::string> lines = adapter->retune_text(args.model, args.effort);
    if (lines.empty()) return false;
    // Most of these callables hold references to the arguments and locals of this call, so the
    // struct must not be used after run_retune returns. The presence check sits inside wait_ready,
    // which looks again on each poll.
    const common::RetuneArgs retune{
        .role = role,
        .lines = std::move(lines),
        .backend_name = "cmux",
        .wait_ready = [&] { return wait_ready(target, check, args.agent, pacing); },
        .capture = lenient_capture(target),
        .type_line = [&](const std::string& text) { cli::send_text(target, text, pacing.clock_ref()); },
        .press_enter = [&] { cli::send_key(target, "enter"); },
        .confirm_submitted = [&](const std::string& text) { return confirm_submitted(target, text, args.agent, pacing); },
    };
    return common::run_retune(*adapter, retune, pacing);
}

bool relaunch_role(const std::string& role, const cli::SurfaceTarget& target, const AgentCheck& check,
                   const RelaunchRoleArgs& args,
                   const std::function<std::function<void()>(const config::PaneConfig&)>& prepare,
                   const common::Pacing& pacing) {
    const auto& panes = args.template_.panes;
    const auto cfg = std::find_if(panes.begin(), panes.end(), [&](const config::PaneConfig& p) { return p.role == role; });
    // A role without a pane ends here, before prepare runs or the adapter is resolved.
    if (cfg == panes.end()) return false;
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(args.agent);
    const std::function<void()> launch = prepare(*cfg);
    // The first line typed is the agent's quit command, which a shell would run; the later ones
    // are the probes meant for the shell the agent leaves.
    bool quit_typed = false;
    const common::TypeLine type_line = [&](const std::string& text) {
        // Only the first text requires the agent. Once it has quit its absence is expected, and a
        // second check would raise on the first shell probe and stop the relaunch before its
        // launch.
        if (!quit_typed) check.require();
        quit_typed = true;
        cli::send_text(target, text, pacing.clock_ref());
    };
    const common::RelaunchArgs relaunch{
        .role = role,
        .root = args.root,
        .instance = args.instance,
        .backend_name = "cmux",
        .capture = lenient_capture(target),
        .type_line = type_line,
        .press_enter = [&] { cli::send_key(target, "enter"); },
        .launch = launch,
    };
    return common::relaunch_agent(*adapter, relaunch, pacing);
}

StallCheck check_pane_stall(const cli::SurfaceTarget& target, const CheckPaneStallArgs& args) {
    const std::string captured = cli::capture_pane(target);
    // The signature depends on the agent, since its adapter decides what counts as a ready prompt.
    // The earlier observation comes in through args.previous, so the caller has to carry it from
    // one probe to the next.
    const common::ScreenSignature seen = common::agent_screen_signature(captured, *common::resolve_agent(args.agent));
    return common::stall_decision(args.previous, {.text = seen.text, .ready = seen.ready, .now = args.now},
                                  args.stall_after_seconds);
}

}  // namespace zembrel::backends::cmux
