#include "zembrel/handoff/hook.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/backends/gui_stub.hpp"
#include "zembrel/backends/selection/selection.hpp"
#include "zembrel/handoff/marker_state.hpp"
#include "zembrel/handoff/new_topic.hpp"
#include "zembrel/handoff/own_clear.hpp"
#include "zembrel/handoff/run_complete.hpp"
#include "zembrel/handoff/sequence.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_in.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/tiers/usage_record.hpp"

namespace zembrel::handoff {

namespace {

std::string read_all_stdin() {
    std::string input;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            input.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return input;
}

std::string block_line(const std::string& reason) {
    nlohmann::ordered_json block = nlohmann::ordered_json::object();
    block["decision"] = "block";
    block["reason"] = reason;
    return json_out::dump(block, json_out::Style::spaced) + "\n";
}

Payload parse_payload(const std::string& input) {
    Payload payload = json_in::parse<Payload>(input);
    // Only a readable JSON value counts; a non-object value is still handed on as it came.
    if (payload.is_discarded()) return Payload::object();
    return payload;
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    return value && !value->empty() ? value : std::nullopt;
}

void record_turn_end(const std::string& root, const state::Instance& instance, const std::string& role,
                     clock::Clock& clock) {
    std::optional<std::string> verdict;
    try {
        verdict = agents::get_agent()->turn_verdict("Stop");
    } catch (const std::exception&) {
        return;
    }
    if (!verdict) return;
    state::panestate::record(root, instance, {.role = role, .verdict = *verdict, .detail = "Stop"}, clock);
}

void record_usage(const std::string& root, const state::Instance& instance, const std::string& role,
                  const Payload& payload, clock::Clock& clock) {
    tiers::usage::record_turn(
        root, instance,
        {.role = role,
         .payload = payload,
         .usage_since = [](const std::optional<std::string>& session_id, const std::optional<std::string>& transcript_path,
                           std::int64_t offset) {
             return agents::get_agent()->usage_since(
                 {.session_id = session_id, .transcript_path = transcript_path, .offset = offset});
         },
         .clock = &clock});
}

// The error path shared by a failed backend choice and a failed hand-off run. True when it
// answered with the error block.
bool report_failure(const std::string& root, const std::string& role, const state::Instance& instance,
                    const std::exception& error, const Output& out) {
    try {
        logger().error_with_traceback(pyfmt::format("Handoff failed for role '%s' in '%s'", {role, root}), error);
        if (!_maybe_nag_after_handoff_error(root, role, instance)) return false;
        out(_handoff_error_block(role, error));
        return true;
    } catch (const std::exception&) {
        // A second failure while reporting the first changes nothing for the agent: fail open.
        return false;
    }
}

// Whom the stop belongs to, from the pane's environment.
struct StopTarget {
    std::string role{};
    std::string root{};
    state::Instance instance{};
};

// None when the role or the workspace root is missing, or the role or instance is not one the
// tool knows: such text never becomes part of a path, so the stop is as good as not ours.
std::optional<StopTarget> stop_target(const HookServices& services) {
    const std::optional<std::string> role = non_empty(services.getenv(backends::common::ENV_ROLE));
    const std::optional<std::string> root = backends::common::pane_state_root(services.getenv);
    const state::Instance instance = non_empty(services.getenv(backends::common::ENV_INSTANCE));
    if (!role || !root || !state::is_canonical_role(*role)) return std::nullopt;
    if (instance && !state::is_valid_instance(*instance)) return std::nullopt;
    return StopTarget{.role = *role, .root = *root, .instance = instance};
}

// The hook's input; an empty object when it cannot be read.
Payload read_stop_payload(const HookServices& services) {
    try {
        return parse_payload(services.read_input());
    } catch (const std::exception&) {
        return Payload::object();
    }
}

// The turn end and the turn's usage; a failure is only logged at debug level.
void record_turn_and_usage(const StopTarget& target, const Payload& payload, clock::Clock& clock) {
    try {
        record_turn_end(target.root, target.instance, target.role, clock);
        record_usage(target.root, target.instance, target.role, payload, clock);
    } catch (const std::exception& error) {
        logger().debug(std::string("Could not record the turn end: ") + error.what());
    }
}

// The GUI backend's stop: the peer handles it and its "stdout" text, when any, is the answer.
// Its failures are swallowed.
void relay_to_gui_peer(const HookServices& services, const Payload& payload) {
    try {
        const std::optional<Payload> reply = services.gui_request("hook.stop", payload);
        if (reply && reply->is_object() && reply->contains("stdout") && (*reply)["stdout"].is_string()) {
            const std::string text = (*reply)["stdout"].get<std::string>();
            if (!text.empty()) services.write_output(text);
        }
    } catch (const std::exception&) {
    }
}

// _quiet_stop; false (ask the terminal) when it fails.
bool stop_needs_no_terminal(const StopTarget& target, clock::Clock& clock) {
    try {
        return _quiet_stop(target.root, target.role, target.instance, clock);
    } catch (const std::exception& error) {
        logger().debug(std::string("Could not tell whether the stop needs the terminal: ") + error.what());
        return false;
    }
}

// The detached clear of the caller's own pane (own_clear.hpp), in place of a hand-off: the hook
// that asked for it passed its pid.
int clear_after_turn(const HookServices& services, const StopTarget& target, pid_t hook_pid, clock::Clock& clock) {
    try {
        const std::unique_ptr<backends::TerminalBackend> backend = services.get_backend();
        if (dynamic_cast<const backends::GuiStubBackend*>(backend.get()) != nullptr) return 0;
        backend->run_in_workspace([&](backends::TerminalBackend& running) {
            const Context ctx{.backend = running, .root = target.root, .instance = target.instance, .clock = clock};
            _clear_after_turn(ctx, target.role, hook_pid);
        });
    } catch (const std::exception& error) {
        logger().error_with_traceback(pyfmt::format("Clearing role '%s' after its turn failed", {target.role}), error);
    }
    return 0;
}

// Starts the clear of the caller's own pane when this hook asked for one (at or after `since`).
void start_own_clear(const HookServices& services, const StopTarget& target, double since) {
    const std::optional<PendingClear> clear = _pending_own_clear(target.root, target.role, target.instance);
    if (!clear || clear->at < since || !services.start_clear_after_turn) return;
    try {
        const pid_t started = services.start_clear_after_turn();
        // Named before this hook ends: a hand-off to the role then knows whether the clear is
        // still to come, and clears the pane itself once nothing named runs any more.
        if (const std::optional<ClearProcess> clearer = clear_process(started)) {
            _hand_own_clear_to(target.root, target.role, target.instance, clear->at, *clearer);
        }
    } catch (const std::exception& error) {
        logger().warning(pyfmt::format("Could not start the clear of role '%s' after its turn (non-fatal): %s",
                                       {target.role, std::string(error.what())}));
        // Nothing will clear the pane: a hand-off to the role must not wait for it.
        try {
            files::remove_if_exists(own_clear_pending_path(target.root, target.role, target.instance));
        } catch (const std::exception&) {
            // A request left behind is waited for only as long as a clear could take.
        }
    }
}

}  // namespace

std::string _nag_block(const std::string& role, const std::string& done_path) {
    return block_line(
        "Your turn as '" + role + "' ended without a completion marker at " + done_path +
        " (or its .blocked equivalent). If your pipeline task is complete, write the marker now per the Completion "
        "section of your instructions (mkdir -p the .zembrel directory first if needed) - this is what hands your "
        "work off to the next role. If you are instead writing a .blocked marker, add a `gap: "
        "specification|verification|authority` line naming why you can't finish this yourself. If you still have "
        "work to do (e.g. you were responding to user guidance mid-task), resume your implementation now and write "
        "the marker when done.");
}

std::string _handoff_error_block(const std::string& role, const std::exception& error) {
    const std::string representation = log::error_type_name(error) + "(" + pyfmt::repr(std::string(error.what())) + ")";
    return block_line(
        "The zembrel handoff mechanism for role '" + role +
        "' raised an error while checking whether your work needs to be handed off: " + representation +
        ". This is a bug in zembrel's tooling, not something you did wrong - but it means the automatic handoff to "
        "the next role may not have happened. If you already created your completion marker (`.zembrel/<role>.done` "
        "or `.blocked`) per the Completion section of your instructions, you can likely ignore this and stop "
        "normally - just be aware the automatic handoff may need to be triggered manually this time. If you have "
        "not yet created that marker, create it now before stopping.");
}

bool _maybe_nag_after_handoff_error(const std::optional<std::string>& root, const std::string& role,
                                    const state::Instance& instance) {
    if (!root) return false;
    return has_unhanded_forward_work(*root, role, instance);
}

bool _maybe_nag_missing_marker(const Context& ctx, const std::string& role, const Output& out) {
    const state::Stage* stage = state::find_stage(role);
    if (stage == nullptr) return false;
    const bool conductor_driven_reviewer =
        role == "reviewer" && files::is_file(state::conductor_run_marker_path(ctx.root, ctx.instance));
    if (!stage->next_role && !conductor_driven_reviewer) return false;
    const std::string done_path = state::done_marker_path(ctx.root, role, ctx.instance);
    if (files::is_file(state::run_complete_marker_path(ctx.root, ctx.instance))) return false;
    if (_left_any_marker(ctx.root, role, ctx.instance)) return false;
    state::panestate::record(
        ctx.root, ctx.instance,
        {.role = role, .verdict = "idle", .detail = std::string(state::panestate::NO_MARKER)}, ctx.clock);
    if (_already_nagged(done_path)) {
        const double nag_time = file_mtime(done_path + std::string(NAG_STATE_SUFFIX)).value_or(0.0);
        const bool stale_by_cooldown = ctx.clock.wall() - nag_time >= NAG_COOLDOWN_SECONDS;
        // The run's start is asked of the backend only inside the cooldown, where it decides.
        const auto stale_for_run = [&] {
            const std::optional<double> run_started = ctx.backend.get_run_doc(ctx.workspace()).started_at;
            remember_run_start(ctx.root, ctx.instance, run_started);
            return run_started && nag_time < *run_started;
        };
        if (!stale_by_cooldown && !stale_for_run()) return false;
        _clear_nag(done_path);
    }
    _mark_nagged(done_path);
    state::journal::append_event(ctx.root, ctx.instance, {.role = role, .event = "stopped_no_marker"}, ctx.clock);
    notify(ctx, "zembrel: " + role + " needs attention",
           "'" + role + "' pane in " + ctx.root + " stopped with no completion marker.");
    if (!ctx.backend.get_auto_handoff(ctx.workspace())) return false;
    out(_nag_block(role, done_path));
    return true;
}

bool _quiet_stop(const std::string& root, const std::string& role, const state::Instance& instance,
                 clock::Clock& clock) {
    // The run-complete report of _run's last step: once reported, it needs nothing more.
    const std::string complete = state::run_complete_marker_path(root, instance);
    const bool run_complete = files::is_file(complete);
    if (run_complete && !_already_notified(complete)) return false;
    const state::Stage* stage = state::find_stage(role);
    if (stage == nullptr) return true;
    // _hand_off: a fresh marker with text is work to hand on.
    if (!stage->bounce_to.empty() && non_empty(_read_fresh_marker(state::blocked_marker_path(root, role, instance)))) {
        return false;
    }
    const std::string done_path = state::done_marker_path(root, role, instance);
    if ((stage->next_role || !stage->alt_next_roles.empty()) && non_empty(_read_fresh_marker(done_path))) return false;
    // _maybe_nag_missing_marker: quiet where it returns before its nag, decided from files alone.
    const bool conductor_driven_reviewer =
        role == "reviewer" && files::is_file(state::conductor_run_marker_path(root, instance));
    if (!stage->next_role && !conductor_driven_reviewer) return true;
    if (run_complete || _left_any_marker(root, role, instance)) return true;
    if (!_already_nagged(done_path)) return false;
    const double nag_time = file_mtime(done_path + std::string(NAG_STATE_SUFFIX)).value_or(0.0);
    if (clock.wall() - nag_time >= NAG_COOLDOWN_SECONDS) return false;
    // Inside the cooldown a run started since the nag makes it due again. The hand-off writes each
    // start beside the terminal's copy; a start recorded after the nag, or none recorded, is
    // settled by the terminal as before.
    const std::optional<double> run_started = recorded_run_start(root, instance);
    if (!run_started || nag_time < *run_started) return false;
    state::panestate::record(root, instance,
                             {.role = role, .verdict = "idle", .detail = std::string(state::panestate::NO_MARKER)}, clock);
    return true;
}

bool _run(const Context& ctx, const std::string& role, const Output& out) {
    const HandoffOutcome outcome = _hand_off(ctx, role);
    // A marker another process is handing off, or one left undelivered, is a marker left: no nag.
    if (outcome == HandoffOutcome::nothing) _maybe_nag_missing_marker(ctx, role, out);
    if (files::is_file(state::run_complete_marker_path(ctx.root, ctx.instance))) _surface_deferrals(ctx, role);
    return outcome != HandoffOutcome::undelivered;
}

HookServices default_hook_services() {
    return {.getenv = [](const char* name) -> std::optional<std::string> {
                const char* value = std::getenv(name);
                return value ? std::optional<std::string>(value) : std::nullopt;
            },
            .read_input = read_all_stdin,
            .write_output =
                [](std::string_view text) {
                    std::fwrite(text.data(), 1, text.size(), stdout);
                    std::fflush(stdout);
                },
            .get_backend = [] { return backends::get_backend(); },
            // No GUI peer here: the hook runtime's client sits above this room, and the command
            // entry (cli/dispatch) puts it in.
            .gui_request = [](std::string_view, const Payload&) -> std::optional<Payload> { return std::nullopt; },
            .gui_notify = [](std::string_view, const Payload&) {},
            .start_clear_after_turn =
                [] {
                    // This very command, detached (its own session, so the agent's interrupt of
                    // this hook's process group never reaches it), told whose end to wait for.
                    // The pid goes on its command line, which nothing it starts inherits.
                    return process::spawn_detached({process::current_executable(), "handoff",
                                                    std::string(CLEAR_AFTER_TURN_OPTION) + std::to_string(::getpid())});
                },
            .clock = &clock::real()};
}

std::optional<std::string> clear_after_turn_word(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (word.starts_with(CLEAR_AFTER_TURN_OPTION)) return word.substr(CLEAR_AFTER_TURN_OPTION.size());
    }
    return std::nullopt;
}

std::optional<pid_t> hook_pid_of(std::string_view text) {
    const std::optional<long long> pid = pyfmt::parse_int(text);
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

int main(const HookServices& services) {
    log::configure(log::Format::bare, log::Level::info, log::stream_sink(stderr));
    clock::Clock& clock = services.clock ? *services.clock : clock::real();
    // The clear waits for that process to end; a number that is no pid would name another
    // process, or none (0 and -1 are never a process: they would be taken for an ended hook).
    std::optional<pid_t> hook_pid;
    if (services.clear_after_turn) {
        hook_pid = hook_pid_of(*services.clear_after_turn);
        if (!hook_pid) {
            logger().error(pyfmt::format(
                "zembrel-handoff: refusing the --clear-after-turn value %s: not a process id (a whole number from 1 to %d)",
                {pyfmt::repr(*services.clear_after_turn), static_cast<long long>(std::numeric_limits<pid_t>::max())}));
            return 0;
        }
    }
    const std::optional<StopTarget> target = stop_target(services);
    if (!target) return 0;
    if (hook_pid) return clear_after_turn(services, *target, *hook_pid, clock);
    const double started = clock.wall();
    const Payload payload = read_stop_payload(services);
    const auto gui_notify = [&] {
        try {
            services.gui_notify("hook.stop", payload);
        } catch (const std::exception&) {
        }
    };
    record_turn_and_usage(*target, payload, clock);

    std::unique_ptr<backends::TerminalBackend> backend;
    try {
        backend = services.get_backend();
    } catch (const std::exception& error) {
        report_failure(target->root, target->role, target->instance, error, services.write_output);
        gui_notify();
        return 0;
    }
    if (dynamic_cast<const backends::GuiStubBackend*>(backend.get()) != nullptr) {
        relay_to_gui_peer(services, payload);
        return 0;
    }
    // The common stop, with nothing to hand on, nag or report, ends here without the terminal.
    if (stop_needs_no_terminal(*target, clock)) {
        gui_notify();
        return 0;
    }
    bool handed_off = true;
    try {
        backend->run_in_workspace([&](backends::TerminalBackend& running) {
            const Context ctx{.backend = running,
                              .root = target->root,
                              .instance = target->instance,
                              .clock = clock,
                              .caller_role = target->role};
            handed_off = _run(ctx, target->role, services.write_output);
        });
    } catch (const ExitRequest&) {
        // The backend cannot run here and ends the process with its own status.
        gui_notify();
        throw;
    } catch (const std::exception& error) {
        // With the block answer the agent reads the failure (an answer counts only with status
        // 0); without it, the status lets the agent program show the error logged above.
        handed_off = report_failure(target->root, target->role, target->instance, error, services.write_output);
    }
    // After the delivery and its record, whatever became of them: the pane is due a fresh
    // conversation once this turn is over.
    start_own_clear(services, *target, started);
    gui_notify();
    // Said on standard error already; the status lets the agent program show that it failed.
    return handed_off ? 0 : 1;
}

}  // namespace zembrel::handoff
