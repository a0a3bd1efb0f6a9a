#include "zembrel/handoff/delivery.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "zembrel/agents/claude_config.hpp"
#include "zembrel/agents/claude_hooks.hpp"
#include "zembrel/agents/claude_settings.hpp"
#include "zembrel/agents/hooks.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_in.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/pane_writer.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::handoff {

namespace {

state::panestate::PaneState turn_record(const Context& ctx, const std::string& role) {
    return state::panestate::read(ctx.root, ctx.instance, {.role = role, .now = ctx.clock.wall()});
}

void journal(const Context& ctx, const std::string& role, std::string event, std::string detail) {
    state::journal::append_event(ctx.root, ctx.instance,
                                 {.role = role, .event = std::move(event), .detail = std::move(detail)}, ctx.clock);
}

// One send; `seen_leaving` tells whether it saw the text in the input and then saw it leave.
bool send(const Context& ctx, const Delivery& d, bool& seen_leaving) {
    seen_leaving = false;
    return ctx.backend.send_role_prompt(d.destination_role, d.destination,
                                        {.text = without_controls(d.text),
                                         .submit = d.submit,
                                         .agent = d.agent,
                                         .earlier_attempt = d.earlier_attempt,
                                         .seen_leaving = &seen_leaving});
}

}  // namespace

bool _turn_started_since(const Context& ctx, const std::string& role, double since) {
    const state::panestate::PaneState state = turn_record(ctx, role);
    return state.semantic() && state.at > since;
}

namespace {

bool _user_settings_observe_prompts() {
    const char* configured = std::getenv("CLAUDE_CONFIG_DIR");
    const std::string dir = configured && *configured ? configured : agents::default_claude_config_dir();
    const std::optional<std::string> text = files::read_text(dir + "/settings.json");
    if (!text) return false;
    const nlohmann::ordered_json settings = json_in::parse(*text);
    if (!settings.is_object()) return false;
    const auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object()) return false;
    const auto entries = hooks->find("UserPromptSubmit");
    return entries != hooks->end() && entries->is_array() &&
           agents::entry_installed(*entries, agents::OBSERVE_HOOK_COMMAND, agents::claude_hooks::commands_of);
}

}  // namespace

bool _observes_turns(const Context& ctx, const std::string& role) {
    // Claude Code launched with the role settings runs our observation hook on every prompt it
    // takes; its launch script names that settings file.
    const std::optional<std::string> script =
        files::read_text(backends::common::launch_script_path(ctx.root, ctx.instance_text(), role));
    if (!script) return false;
    // The command line stands there as one quoted argument of the recording shell, so a path that
    // needed quotes of its own has them quoted once more.
    const std::string settings = shlex::quote(agents::role_settings_path(ctx.root, ctx.instance));
    std::string nested;
    for (const char c : settings) nested += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    if (script->find(settings) != std::string::npos || script->find(nested) != std::string::npos) return true;
    // Launched without isolation, it reads the user's own settings, where the asset sync installs
    // the same hook.
    try {
        return _user_settings_observe_prompts();
    } catch (const std::exception&) {
        return false;  // settings the program cannot read either: no turn records to wait for
    }
}

bool _took_prompt_since(const Context& ctx, const std::string& role, double since, std::string_view text) {
    switch (state::panestate::prompt_taken_since(ctx.root, ctx.instance, role, since, text)) {
        case state::panestate::PromptTaken::this_text: return true;
        case state::panestate::PromptTaken::other: return false;
        case state::panestate::PromptTaken::unknown: break;
    }
    // An agent that never reported a prompt it took: any turn it began since is all there is to go by.
    return _turn_started_since(ctx, role, since);
}

bool _turn_started(const Context& ctx, const std::string& role, double since, std::string_view text) {
    const double deadline = ctx.clock.monotonic() + TURN_START_TIMEOUT_SECONDS;
    while (true) {
        if (_took_prompt_since(ctx, role, since, text)) return true;
        if (ctx.clock.monotonic() >= deadline) return false;
        ctx.clock.sleep(TURN_START_POLL_INTERVAL_SECONDS);
    }
}

namespace {

// The turn-start check of one send: a send that typed its text is waited for once more, since a
// turn whose first hook is slow to report it may be under way already. Whether the send saw the
// text in the input does not shorten that: on a loaded machine the agent may draw and take a
// paste after the send has stopped looking, and a turn that starts then still got the prompt.
// A turn counts only when it took this text: the user's own prompt, a queued message or a
// leftover that Enter sent start turns too.
bool turn_after_send(const Context& ctx, const std::string& role, double sent_at, bool typed, std::string_view text) {
    if (_turn_started(ctx, role, sent_at, text)) return true;
    return typed && _turn_started(ctx, role, sent_at, text);
}

// Whether the role's agent runs a turn that did not take `text`: it reports the prompts it takes,
// none since `since` was this text, and its turn record says a turn runs.
bool another_turn_runs(const Context& ctx, const std::string& role, double since, std::string_view text) {
    if (state::panestate::prompt_taken_since(ctx.root, ctx.instance, role, since, text) !=
        state::panestate::PromptTaken::other) {
        return false;
    }
    const state::panestate::PaneState state = turn_record(ctx, role);
    return state.semantic() && state.verdict == "busy";
}

enum class AfterOtherTurn { taken, reset, still_running };

// Waits, up to OTHER_TURN_TIMEOUT_SECONDS, for the turn that took another text to end: until the
// input can be reset (the agent idle again), or until the agent reports that it took this text
// after all.
AfterOtherTurn wait_for_other_turn(const Context& ctx, const Delivery& d, double sent_at, std::string_view text) {
    const double deadline = ctx.clock.monotonic() + OTHER_TURN_TIMEOUT_SECONDS;
    while (true) {
        ctx.clock.sleep(OTHER_TURN_POLL_INTERVAL_SECONDS);
        if (_took_prompt_since(ctx, d.destination_role, sent_at, text)) return AfterOtherTurn::taken;
        if (ctx.backend.reset_input(d.destination, d.agent)) return AfterOtherTurn::reset;
        if (ctx.clock.monotonic() >= deadline) return AfterOtherTurn::still_running;
    }
}

// The dispatch that started no turn: journal, error log and notification. A turn record that
// cannot be read says nothing of a turn: that is said instead, with the file and why.
void report_no_turn(const Context& ctx, const Delivery& d, bool retried) {
    if (const std::optional<std::string> unreadable =
            state::panestate::unreadable(ctx.root, ctx.instance, d.destination_role)) {
        journal(ctx, d.destination_role, "dispatch_failed",
                "turn start not seen after handoff from " + d.role + ": the turn record cannot be read: " + *unreadable);
        logger().error(pyfmt::format("Dispatch to '%s' from '%s': its turn record cannot be read, so whether a turn "
                                     "started is unknown - %s",
                                     {d.destination_role, d.role, *unreadable}));
        notify(ctx, "zembrel: " + d.destination_role + " turn not seen",
               "'" + d.role + "' handed off to '" + d.destination_role + "' in " + ctx.root +
                   ", but its turn record cannot be read (" + *unreadable +
                   "), so whether it began a turn is unknown. Look at the pane; if it is idle, re-send the prompt "
                   "by hand.");
        return;
    }
    journal(ctx, d.destination_role, "dispatch_failed",
            "no turn started after handoff from " + d.role +
                (retried ? ", even after a retry" : ", though the prompt left the input"));
    logger().error(pyfmt::format("Dispatch to '%s' from '%s' started no turn%s - the pane is idle",
                                 {d.destination_role, d.role, retried ? " after a retry" : " on the submitted prompt"}));
    notify(ctx, "zembrel: " + d.destination_role + " did not start",
           "'" + d.role + "' handed off to '" + d.destination_role + "' in " + ctx.root + ", but the pane never began a turn" +
               (retried ? ", even after a retry" : " on the submitted prompt") +
               ". It is idle and nothing is running this item - re-send the prompt by hand.");
}

}  // namespace

bool _deliver_prompt(const Context& ctx, const Delivery& d) {
    // One writer at a time in the pane, from the first ready wait to the last turn check: another
    // writer's keys between the send and its resend would be taken for this prompt, or emptied.
    const std::optional<state::PaneWriter> writer = hold_pane(ctx, d.destination_role, "the prompt");
    if (!writer) return false;
    const std::string text = without_controls(d.text);
    // Decided before anything is sent: the record read afterwards may already be the new turn's.
    // A fresh pane has no turn record yet; its program's settings tell whether one will come.
    const bool verifiable = d.submit && agents::get_agent(d.agent)->capabilities().turn_lifecycle &&
                            (turn_record(ctx, d.destination_role).semantic() || _observes_turns(ctx, d.destination_role));
    double sent_at = ctx.clock.wall();
    bool seen = false;
    bool typed = send(ctx, d, seen);
    if (!verifiable) return typed;
    // Only a text seen in the input and then gone is known to have been taken: a paste the agent
    // never drew reads as gone without having been there. That decides what is recorded and
    // whether the text may be typed again, not how long its turn is waited for.
    const bool took = typed && seen;
    if (took && d.left_input) d.left_input(sent_at);
    if (turn_after_send(ctx, d.destination_role, sent_at, typed, text)) return typed;
    // Only text shown on an idle, drawn prompt is cleared: no key at an empty input, nor for an
    // agent still starting (it quits on the key), nor into a running turn.
    if (!ctx.backend.reset_input(d.destination, d.agent)) {
        // The pane is busy. An agent that reports the prompts it takes reports one queued behind a
        // running turn at once: a turn that took another text (the user's own prompt, say) while
        // this one was never taken (a lost paste, a text left in the input) did not get it. That
        // turn is waited for, and the prompt typed again once it ends; or, while it still runs,
        // left undelivered for the retry. A text that left the input is never typed again.
        if (took || !another_turn_runs(ctx, d.destination_role, sent_at, text)) {
            journal(ctx, d.destination_role, "dispatch_unverified", "no turn event, but the pane looks busy - left alone");
            return typed;
        }
        switch (wait_for_other_turn(ctx, d, sent_at, text)) {
            case AfterOtherTurn::taken: return typed;
            case AfterOtherTurn::reset: break;
            case AfterOtherTurn::still_running:
                journal(ctx, d.destination_role, "dispatch_unverified",
                        "the prompt from " + d.role + " was not taken; another turn runs there - left for a retry");
                logger().warning(pyfmt::format("Dispatch to '%s' from '%s': the pane runs a turn that took another "
                                               "prompt, not this one - leaving it for a retry",
                                               {d.destination_role, d.role}));
                return false;
        }
    }
    if (took) {
        // The agent took the text out of its input and sits idle without a turn: it refused it.
        // Typed again, it would reach a turn that began after all twice.
        report_no_turn(ctx, d, /*retried=*/false);
        return false;
    }
    // Nothing typed (the agent never showed its prompt in time), the text stood in the input, or
    // the agent never drew the paste.
    journal(ctx, d.destination_role, "dispatch_retry",
            "no turn started after handoff from " + d.role + "; reset input and resent");
    sent_at = ctx.clock.wall();
    const bool resent = send(ctx, d, seen);
    const bool took_resent = resent && seen;
    if (took_resent && d.left_input) d.left_input(sent_at);
    if (turn_after_send(ctx, d.destination_role, sent_at, resent, text)) return resent;
    report_no_turn(ctx, d, /*retried=*/true);
    // Typed, perhaps, but refused or ignored: not delivered, so the marker waits for the retry.
    return false;
}

}  // namespace zembrel::handoff
