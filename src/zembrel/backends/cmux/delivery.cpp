#include "zembrel/backends/cmux/delivery.hpp"

#include <memory>

#include "zembrel/agents/input_box.hpp"
#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/common/stall.hpp"
#include "zembrel/backends/common/typed_record.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::cmux {

namespace {

// How long typed text is looked for in the agent's input before Enter goes in all the same.
constexpr double TYPED_ECHO_TIMEOUT_SECONDS = 3.0;

const log::Logger& delivery_logger() {
    static const log::Logger instance("zembrel.backends.cmux");
    return instance;
}

}  // namespace

void AgentCheck::require() const {
    if (!present || !present()) throw AgentNotRunningError(name);
}

std::optional<std::string> try_capture(const cli::SurfaceTarget& target) { return cli::try_capture_pane(target); }

bool wait_ready(const cli::SurfaceTarget& target, const AgentCheck& check, const AgentName& agent,
                const common::Pacing& pacing, std::string* ready_screen) {
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(agent);
    clock::Clock& clock = pacing.clock_ref();
    const common::Tunables& t = pacing.tunables;
    const double deadline = clock.monotonic() + t.claude_ready_timeout_seconds;
    // The screen alone does not tell: a shell prompt may draw the agent's ready glyph too.
    bool present = false;
    while (clock.monotonic() < deadline) {
        present = check.present && check.present();
        if (present) {
            std::string screen = cli::capture_pane(target);
            // Its input box drawn is ready, the glyph shown or scrolled off under a long text.
            if (adapter->input_box(screen).drawn()) {
                if (ready_screen != nullptr) *ready_screen = std::move(screen);
                return true;
            }
        }
        clock.sleep(t.claude_ready_poll_interval_seconds);
    }
    if (!present) throw AgentNotRunningError(check.name);
    return false;
}

bool confirm_submitted(const cli::SurfaceTarget& target, const std::string& text, const AgentName& agent,
                       const common::Pacing& pacing, std::optional<std::size_t> placeholders_before) {
    if (pyfmt::strip(text).empty()) return true;
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(agent);
    const auto left_input = [&] {
        const std::optional<std::string> screen = try_capture(target);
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

bool send_role_prompt(const std::string& role, const cli::SurfaceTarget& target, const AgentCheck& check,
                      const SendRolePromptArgs& args, const common::Pacing& pacing) {
    const double settle = common::submit_settle_seconds(args.agent);
    std::string screen;
    if (!wait_ready(target, check, args.agent, pacing, &screen)) {
        delivery_logger().warning(pyfmt::format(
            "Gave up waiting for claude to be ready in role '%s' - skipping prompt send (cmux)", {role}));
        return false;
    }
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(args.agent);
    const common::TypedRecord typed = check.typed_record ? check.typed_record() : common::TypedRecord(std::nullopt);
    const common::BeforePaste step =
        common::before_paste(*adapter, screen, args.text, args.earlier_attempt,
                             common::role_prompt_prefix(*adapter, role), typed.leftover());
    if (step == common::BeforePaste::clear_first) {
        const std::string held = adapter->input_box(screen).typed();
        const auto typed_now = [&] { return common::typed_input(*adapter, cli::capture_pane(target)); };
        if (!common::press_clear_key(*adapter->clear_input_key(), typed_now,
                                     [&](const std::string& key) { cli::send_key(target, key); }, pacing)) {
            delivery_logger().warning(pyfmt::format(
                "The input of role '%s' still holds %r - skipping prompt send (cmux)", {role, held}));
            return false;
        }
        screen = cli::capture_pane(target);
    }
    clock::Clock& clock = pacing.clock_ref();
    // The text is judged against the box as it stands just before it is typed.
    const agents::InputBox before = adapter->input_box(screen);
    const std::size_t placeholders = agents::paste_placeholders(before);
    const common::TryCapture capture = [&target] { return try_capture(target); };
    const bool kept = step == common::BeforePaste::keep;
    // Before the typing: a send killed after it leaves the record of its text in the input.
    typed.typing(before, args.text, kept);
    if (kept) {
        delivery_logger().info(pyfmt::format(
            "The prompt for role '%s' already stands whole in its input - not typing it again (cmux)", {role}));
    } else {
        cli::send_text(target, args.text, clock);
    }
    if (!args.submit) {
        // Left for the user to submit, the text is delivered only once it shows: typed into an
        // agent busy starting a new session it may never be drawn, and counted as delivered it
        // would never be sent again. Shown in the box it is delivered, a turn running or not: it
        // stands there until the user sends it.
        if (kept || common::wait_paste_shown(*adapter, capture, args.text, before,
                                             pacing.tunables.prefill_shown_timeout_seconds, pacing)) {
            typed.done();
            return true;
        }
        delivery_logger().warning(pyfmt::format(
            "The prompt typed into role '%s' never showed in its input - not counted as delivered (cmux)", {role}));
        return false;
    }
    clock.sleep(settle);
    // Only a text seen in the input is known to have left it once the check agrees.
    const bool seen =
        kept || common::wait_paste_shown(*adapter, capture, args.text, before, TYPED_ECHO_TIMEOUT_SECONDS, pacing);
    const int attempts = pacing.tunables.submit_max_attempts;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        cli::send_key(target, "enter");
        if (confirm_submitted(target, args.text, args.agent, pacing, placeholders)) {
            if (args.seen_leaving != nullptr) *args.seen_leaving = seen;
            // A text never seen in the input may show there yet.
            if (seen) typed.done();
            return true;
        }
        delivery_logger().warning(pyfmt::format("Submit for role '%s' did not register on attempt %d/%d - retrying (cmux)",
                                       {role, attempt, attempts}));
        clock.sleep(settle);
    }
    delivery_logger().error(pyfmt::format("Submit for role '%s' never registered after %d attempts - prompt is left "
                                 "prefilled; user will need to press Enter manually",
                                 {role, attempts}));
    return false;
}

void prefill_role_command(const std::string& role, const cli::SurfaceTarget& target, const AgentCheck& check,
                          const AgentName& agent, const common::Pacing& pacing) {
    const std::string prefix = common::role_prompt_prefix(*common::resolve_agent(agent), role);
    if (prefix.empty()) return;
    send_role_prompt(role, target, check, {.text = prefix, .submit = false, .agent = agent}, pacing);
}

bool send_new(const cli::SurfaceTarget& target, const AgentCheck& check, const AgentName& agent,
              const common::Pacing& pacing) {
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(agent);
    if (!wait_ready(target, check, agent, pacing)) {
        delivery_logger().warning("Gave up waiting for claude to be ready - skipping /new");
        return false;
    }
    const common::NewSessionArgs io{
        .capture = [&target] { return cli::capture_pane(target); },
        .send_key = [&target](const std::string& key) { cli::send_key(target, key); },
        .type_line = [&](const std::string& text) { cli::send_text(target, text, pacing.clock_ref()); },
        .press_enter = [&target] { cli::send_key(target, "enter"); },
        .confirm_submitted = [&](const std::string& text) { return confirm_submitted(target, text, agent, pacing); },
        .where = "surface " + target.surface_ref,
        .backend_name = "cmux",
    };
    return common::start_new_session(*adapter, io, delivery_logger(), pacing);
}

}  // namespace zembrel::backends::cmux
