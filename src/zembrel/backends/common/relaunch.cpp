/*
 * Drives an agent already running in a pane by typing into it, either to change its settings in
 * place or to quit it and start it again. The backend supplies the typing, Enter, capture and
 * launch callbacks, and Pacing supplies the clock and the timeouts. run_retune sends its lines one
 * at a time and goes on only after the previous one is confirmed. relaunch_agent waits first for
 * the agent's own record of its end, then for an answering shell, and only then launches. Both
 * return false at the first step that fails, leaving whatever was typed so far in effect.
 */
#include "zembrel/backends/common/relaunch.hpp"

#include "zembrel/agents/registry.hpp"
#include "zembrel/state/panestate.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"
#include "zembrel/support/strings.hpp"
#include "zembrel/support/uuid.hpp"

namespace zembrel::backends::common {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.backends.common");
    return instance;
}

// Matches are counted, not just detected, because a capture can still show an older confirmation
// of the same wording.
std::size_t count_matches(const regex::Regex& pattern, const std::string& text) {
    return pattern.finditer(text).size();
}

// True when the pattern shows more often than `seen_before` within the retune effect time. The
// count is tested before the deadline, so a capture taken at the deadline still counts.
bool await_confirmation(const Capture& capture, const regex::Regex& pattern, std::size_t seen_before,
                        const Pacing& pacing) {
    clock::Clock& clock = pacing.clock_ref();
    const double deadline = clock.monotonic() + pacing.tunables.retune_effect_timeout_seconds;
    while (true) {
        if (count_matches(pattern, capture()) > seen_before) return true;
        if (clock.monotonic() >= deadline) return false;
        clock.sleep(pacing.tunables.retune_effect_poll_interval_seconds);
    }
}

// Proves that a shell reads the pane's input: types an echo whose output line differs from the
// typed command line (the shell removes the quotes), so only a shell's answer can match.
bool await_shell(const Capture& capture, const TypeLine& type_line, const PressEnter& press_enter,
                 const Pacing& pacing) {
    // A fresh token per call keeps the output of an earlier probe from matching. With token
    // 1a2b3c4d the typed text holds _"READY"_1a2b3c4d, quotes included, and a shell prints
    // ZB_SHELL_READY_1a2b3c4d.
    const std::string token = uuid::uuid4().substr(0, 8);
    const std::string sentinel = "ZB_SHELL_READY_" + token;
    const std::string probe = "echo ZB_SHELL_\"READY\"_" + token;
    clock::Clock& clock = pacing.clock_ref();
    const double deadline = clock.monotonic() + pacing.tunables.relaunch_shell_timeout_seconds;
    while (clock.monotonic() < deadline) {
        // Typed again every round: a shell that was not reading yet answers a later probe.
        type_line(probe);
        press_enter();
        clock.sleep(pacing.tunables.relaunch_shell_probe_interval_seconds);
        const std::string text = capture();
        for (const std::string_view line : strings::split(text, '\n')) {
            // The whole stripped line must equal the sentinel, so the echoed command, with its
            // prompt and quotes, does not pass.
            if (pyfmt::strip(line) == sentinel) return true;
        }
    }
    return false;
}

// Presses Enter until the line registers; false after SUBMIT_MAX_ATTEMPTS unconfirmed presses.
bool submit_line(const std::string& line, const RetuneArgs& args, double settle, const Pacing& pacing) {
    const int attempts = pacing.tunables.submit_max_attempts;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // Only Enter is repeated, never the text: typing the line again could double it in an
        // input box that still holds it.
        args.press_enter();
        if (args.confirm_submitted(line)) return true;
        logger().warning(pyfmt::format("Retune line %r for role '%s' did not register on attempt %d/%d - retrying (%s)",
                                       {line, args.role, attempt, attempts, args.backend_name}));
        pacing.clock_ref().sleep(settle);
    }
    return false;
}

}  // namespace

// The lines run in order and the first failure stops the rest, so earlier lines may already have
// taken effect when this returns false. An empty list still requires the pane to be ready.
bool run_retune(const agents::Agent& agent, const RetuneArgs& args, const Pacing& pacing) {
    const double settle = agent.capabilities().submit_settle_seconds;
    for (const std::string& line : args.lines) {
        if (!args.wait_ready()) {
            logger().warning(pyfmt::format(
                "Gave up waiting for the prompt before retune line %r for role '%s' - aborting retune (%s)",
                {line, args.role, args.backend_name}));
            return false;
        }
        const std::optional<std::string> pattern_text = agent.retune_confirmation(line);
        std::optional<regex::Regex> pattern;
        std::size_t seen_before = 0;
        // An agent without a confirmation pattern for this line skips the later wait, and the
        // registered Enter is then enough. Otherwise the baseline must be taken before typing:
        // with one old match on screen, two are needed to confirm.
        if (pattern_text && !pattern_text->empty()) {
            pattern.emplace(*pattern_text);
            seen_before = count_matches(*pattern, args.capture());
        }
        args.type_line(line);
        // The agent gets its settle time to take in the typed text before Enter follows.
        pacing.clock_ref().sleep(settle);
        if (!submit_line(line, args, settle, pacing)) {
            logger().error(pyfmt::format(
                "Retune line %r for role '%s' never registered after %d attempts - aborting retune rather than typing "
                "further lines into an unconfirmed pane state (%s)",
                {line, args.role, pacing.tunables.submit_max_attempts, args.backend_name}));
            return false;
        }
        if (pattern && !await_confirmation(args.capture, *pattern, seen_before, pacing)) {
            logger().error(pyfmt::format(
                "Retune line %r for role '%s' was submitted but the agent never confirmed it (%r not seen within "
                "%.0fs) - the line was most likely dropped by a redraw; aborting retune (%s)",
                {line, args.role, *pattern_text, pacing.tunables.retune_effect_timeout_seconds, args.backend_name}));
            return false;
        }
        // Output still being drawn could disturb the next line or its baseline count, so the pane
        // settles first.
        wait_for_pane_settled(args.capture, pacing);
    }
    // The loop checks readiness only ahead of a line; this covers the state the last one leaves
    // behind.
    if (!args.wait_ready()) {
        logger().error(pyfmt::format("Pane for role '%s' did not return to ready after retune - aborting (%s)",
                                     {args.role, args.backend_name}));
        return false;
    }
    return true;
}

bool relaunch_agent(const agents::Agent& agent, const RelaunchArgs& args, const Pacing& pacing) {
    const std::optional<std::string> exit_text = agent.exit_text();
    // Decided before anything is typed: without an exit text there is no way to quit the agent,
    // and without turn lifecycle support its end could not be awaited. The running agent stays
    // untouched.
    if (!exit_text || exit_text->empty() || !agent.capabilities().turn_lifecycle) return false;
    clock::Clock& clock = pacing.clock_ref();
    const Tunables& t = pacing.tunables;
    // Taken before typing, so a session-end record left by an earlier session does not count.
    const double since = clock.wall();
    args.type_line(*exit_text);
    clock.sleep(agent.capabilities().submit_settle_seconds);
    args.press_enter();

    const double deadline = clock.monotonic() + t.relaunch_exit_timeout_seconds;
    while (true) {
        const state::panestate::PaneState state =
            state::panestate::read(args.root, args.instance, {.role = args.role, .now = clock.wall()});
        // All three conditions are needed: a semantic state, newer than the moment before typing,
        // whose detail is the session's end. The state is read before the deadline test, so a
        // record present at the deadline still counts.
        if (state.semantic() && state.at > since && state.detail == "SessionEnd") break;
        if (clock.monotonic() >= deadline) {
            logger().error(pyfmt::format("Agent in role '%s' never reported quitting after %r - not relaunching (%s)",
                                         {args.role, *exit_text, args.backend_name}));
            return false;
        }
        clock.sleep(t.relaunch_exit_poll_interval_seconds);
    }
    // The session-end record does not prove that the process has left the terminal. The probe
    // does, and launching earlier could type the launch line into the departing agent.
    if (!await_shell(args.capture, args.type_line, args.press_enter, pacing)) {
        logger().error(pyfmt::format("Pane for role '%s' never showed a shell after the agent quit - not relaunching (%s)",
                                     {args.role, args.backend_name}));
        return false;
    }
    args.launch();
    // True means the launch callback returned; whether the new agent came up is not checked here.
    return true;
}

// The overloads taking a name resolve the adapter once and hold it for the whole call.
bool run_retune(const AgentName& agent, const RetuneArgs& args, const Pacing& pacing) {
    return run_retune(*resolve_agent(agent), args, pacing);
}

bool relaunch_agent(const AgentName& agent, const RelaunchArgs& args, const Pacing& pacing) {
    return relaunch_agent(*resolve_agent(agent), args, pacing);
}

}  // namespace zembrel::backends::common
