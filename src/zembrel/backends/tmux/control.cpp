#include "zembrel/backends/tmux/control.hpp"

#include <algorithm>
#include <memory>

#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/backends/common/presence.hpp"
#include "zembrel/backends/common/relaunch.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/common/stall.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::tmux {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.backends.tmux");
    return instance;
}

// Runs a procedure whose answer an unreadable screen must not decide: then false, with a warning
// naming what was not done.
bool on_readable_screen(const std::string& pane_id, const std::string& consequence,
                        const std::function<bool(const common::Capture&)>& procedure) {
    return common::on_readable_screen([&pane_id] { return tmux::cli::try_capture_pane(pane_id); }, logger(),
                                      "pane " + pane_id, consequence, BACKEND_NAME, procedure);
}

// The pane's screen where a failed capture may read as an empty one (the shared procedures then
// simply find nothing and run to their time-outs).
common::Capture lenient_capture(const std::string& pane_id) {
    return [pane_id] { return tmux::cli::capture_pane(pane_id); };
}

common::SendKey key_sender(const std::string& pane_id) {
    return [pane_id](const std::string& key) { tmux::cli::send_key(pane_id, key); };
}

common::TypeLine line_typer(const std::string& pane_id) {
    return [pane_id](const std::string& text) { tmux::cli::send_keys_literal(pane_id, text); };
}

common::PressEnter enter_presser(const std::string& pane_id) {
    return [pane_id] { tmux::cli::send_enter(pane_id); };
}

AgentNotRunningError not_running(const std::string& pane_id, const std::optional<cli::PaneProcess>& process) {
    return AgentNotRunningError(process && !process->role.empty() ? process->role : pane_id);
}

}  // namespace

bool agent_running(const std::optional<cli::PaneProcess>& process) {
    if (!process) return false;
    // The pane's options name the session and role whose agent it was given; that agent's launch
    // recorded its process id, a process of this pane's terminal. What the pane shows or
    // what its programs are called says nothing: a shell of any name may draw the agent's glyph.
    return common::agent_present(process->workspace, process->instance, process->role, process->tty);
}

void require_agent(const std::string& pane_id) {
    const std::optional<cli::PaneProcess> process = cli::pane_process(pane_id);
    // A pane that is gone has nothing to type into; the operations find that out themselves.
    if (process && !agent_running(process)) throw not_running(pane_id, process);
}

bool wait_ready(const std::string& pane_id, const AgentName& agent, const common::Pacing& pacing,
                std::string* ready_screen, std::optional<cli::PaneProcess>* ready_process) {
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(agent);
    clock::Clock& clock = pacing.clock_ref();
    const common::Tunables& t = pacing.tunables;
    const double deadline = clock.monotonic() + t.claude_ready_timeout_seconds;
    std::optional<cli::PaneProcess> process;
    // The screen alone does not tell: a shell prompt may draw the agent's ready glyph too.
    bool running = false;
    while (clock.monotonic() < deadline) {
        // One tmux client per poll: on a hand-off's way to the Enter.
        std::optional<cli::PaneView> view = cli::pane_view(pane_id);
        process = view ? view->process : std::nullopt;
        running = agent_running(process);
        // Its input box drawn is ready, the glyph shown or scrolled off under a long text.
        if (running && adapter->input_box(view->screen).drawn()) {
            if (ready_screen != nullptr) *ready_screen = std::move(view->screen);
            if (ready_process != nullptr) *ready_process = std::move(process);
            return true;
        }
        clock.sleep(t.claude_ready_poll_interval_seconds);
    }
    if (process && !running) throw not_running(pane_id, process);
    return false;
}

bool confirm_submitted(const std::string& pane_id, const std::string& text, const AgentName& agent,
                       const common::Pacing& pacing, std::optional<std::size_t> placeholders_before) {
    if (pyfmt::strip(text).empty()) return true;
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(agent);
    const auto left_input = [&] {
        const std::optional<std::string> screen = tmux::cli::try_capture_pane(pane_id);
        return screen && common::left_input(*adapter, *screen, text, placeholders_before);
    };
    clock::Clock& clock = pacing.clock_ref();
    const common::Tunables& t = pacing.tunables;
    const double deadline = clock.monotonic() + t.submit_confirm_timeout_seconds;
    while (clock.monotonic() < deadline) {
        if (left_input()) return true;
        clock.sleep(t.submit_confirm_poll_interval_seconds);
    }
    return left_input();
}

bool interrupt_pane(const std::string& pane_id, const AgentName& agent, const common::Pacing& pacing) {
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(agent);
    require_agent(pane_id);
    return on_readable_screen(pane_id, "not counting its agent as stopped", [&](const common::Capture& capture) {
        return common::interrupt_until_idle(*adapter, capture, key_sender(pane_id), pacing);
    });
}

bool send_new(const std::string& pane_id, const AgentName& agent, const common::Pacing& pacing) {
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(agent);
    if (!wait_ready(pane_id, agent, pacing)) {
        logger().warning("Gave up waiting for claude to be ready - skipping /new");
        return false;
    }
    const common::NewSessionArgs io{
        .capture = lenient_capture(pane_id),
        .send_key = key_sender(pane_id),
        .type_line = line_typer(pane_id),
        .press_enter = enter_presser(pane_id),
        .confirm_submitted = [&](const std::string& text) { return confirm_submitted(pane_id, text, agent, pacing); },
        .where = "pane " + pane_id,
        .backend_name = std::string(BACKEND_NAME),
    };
    return common::start_new_session(*adapter, io, logger(), pacing);
}

bool retune_role(const std::string& role, const std::string& pane_id, const RetuneRoleArgs& args,
                 const common::Pacing& pacing) {
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(args.agent);
    std::vector<std::string> lines = adapter->retune_text(args.model, args.effort);
    if (lines.empty()) return false;
    const common::RetuneArgs retune{
        .role = role,
        .lines = std::move(lines),
        .backend_name = std::string(BACKEND_NAME),
        .wait_ready = [&] { return wait_ready(pane_id, args.agent, pacing); },
        .capture = lenient_capture(pane_id),
        .type_line = line_typer(pane_id),
        .press_enter = enter_presser(pane_id),
        .confirm_submitted = [&](const std::string& text) { return confirm_submitted(pane_id, text, args.agent, pacing); },
    };
    return common::run_retune(*adapter, retune, pacing);
}

bool reset_input(const std::string& pane_id, const AgentName& agent, const common::Pacing& pacing) {
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(agent);
    require_agent(pane_id);
    return on_readable_screen(pane_id, "leaving its input alone", [&](const common::Capture& capture) {
        return common::clear_input_if_idle(*adapter, capture, key_sender(pane_id), pacing);
    });
}

PaneLaunch role_launch(const std::string& marker, const std::string& instance, const std::string& root,
                       const config::Template& template_, const config::PaneConfig& pane_cfg, const Rows& rows,
                       bool lazy) {
    return PaneLaunch{
        .marker = marker,
        .instance = instance,
        .root = root,
        .template_name = get_template_name(rows).value_or(""),
        .pane_cfg = pane_cfg,
        .auto_handoff = get_auto_handoff(rows),
        .lazy = lazy,
        .think = state::think_active(root, instance),
        .saver = state::saver_active(root, instance),
        .max_items = DEFAULT_MAX_ITEMS,
        .isolate = template_.isolate && config::load_launch_isolate(),
    };
}

bool relaunch_role(const std::string& role, const std::string& pane_id, const RelaunchRoleArgs& args,
                   const std::function<Rows()>& matching_rows, const std::function<void(const PaneLaunch&)>& launch,
                   const common::Pacing& pacing) {
    const auto& panes = args.template_.panes;
    const auto cfg = std::find_if(panes.begin(), panes.end(), [&](const config::PaneConfig& p) { return p.role == role; });
    if (cfg == panes.end()) return false;
    const Rows rows = matching_rows();
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(args.agent);
    // The first line typed is the agent's quit command, which a shell would run; the later ones
    // are the probes meant for the shell the agent leaves.
    bool quit_typed = false;
    const common::TypeLine type_line = [&pane_id, &quit_typed](const std::string& text) {
        if (!quit_typed) require_agent(pane_id);
        quit_typed = true;
        tmux::cli::send_keys_literal(pane_id, text);
    };
    const common::RelaunchArgs relaunch{
        .role = role,
        .root = args.root,
        .instance = args.instance,
        .backend_name = std::string(BACKEND_NAME),
        .capture = lenient_capture(pane_id),
        .type_line = type_line,
        .press_enter = enter_presser(pane_id),
        .launch = [&] { launch(role_launch(args.marker, args.instance, args.root, args.template_, *cfg, rows, get_lazy(rows))); },
    };
    return common::relaunch_agent(*adapter, relaunch, pacing);
}

}  // namespace zembrel::backends::tmux
