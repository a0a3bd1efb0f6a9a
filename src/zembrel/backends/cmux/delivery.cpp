#include "zembrel/backends/cmux/delivery.hpp"

#include <memory>

#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/common/screen.hpp"
#include "zembrel/backends/common/stall.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::cmux {

namespace {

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
    const std::string marker = common::ready_marker(agent);
    clock::Clock& clock = pacing.clock_ref();
    const common::Tunables& t = pacing.tunables;
    const double deadline = clock.monotonic() + t.claude_ready_timeout_seconds;
    // The screen alone does not tell: a shell prompt may draw the agent's ready glyph too.
    bool present = false;
    while (clock.monotonic() < deadline) {
        present = check.present && check.present();
        if (present) {
            std::string screen = cli::capture_pane(target);
            if (common::screen_signature(screen, marker).ready) {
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
                       const common::Pacing& pacing) {
    const std::string probe = pyfmt::strip(text);
    if (probe.empty()) return true;
    const std::string marker = common::ready_marker(agent);
    const auto left_input = [&] {
        const std::optional<std::string> screen = try_capture(target);
        return screen && common::input_area(*screen, marker).find(probe) == std::string::npos;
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
                      const std::string& text, bool submit, const AgentName& agent, const common::Pacing& pacing) {
    const double settle = common::submit_settle_seconds(agent);
    std::string screen;
    if (!wait_ready(target, check, agent, pacing, &screen)) {
        delivery_logger().warning(pyfmt::format(
            "Gave up waiting for claude to be ready in role '%s' - skipping prompt send (cmux)", {role}));
        return false;
    }
    // A new-session text ("/new") a clear left in the input when it was stopped before its Enter
    // would go out glued to the text: emptied first.
    const std::unique_ptr<agents::Agent> adapter = common::resolve_agent(agent);
    const std::string marker = adapter->ready_marker();
    const auto typed = [&] { return common::input_line(cli::capture_pane(target), marker); };
    if (const std::optional<std::string> clear_key = adapter->clear_input_key();
        clear_key && common::input_line(screen, marker) == pyfmt::strip(adapter->new_session_text()) &&
        !common::press_clear_key(*clear_key, typed, [&](const std::string& key) { cli::send_key(target, key); }, pacing)) {
        delivery_logger().warning(pyfmt::format(
            "The input of role '%s' still holds %r - skipping prompt send (cmux)", {role, adapter->new_session_text()}));
        return false;
    }
    clock::Clock& clock = pacing.clock_ref();
    const std::size_t placeholders = common::paste_placeholders(screen, marker);
    cli::send_text(target, text, clock);
    if (!submit) {
        // Left for the user to submit, the text is delivered only once it shows: typed into an
        // agent busy starting a new session it may never be drawn, and counted as delivered it
        // would never be sent again.
        if (common::wait_paste_shown(*adapter, [&target] { return try_capture(target); }, text, placeholders,
                                     pacing.tunables.prefill_shown_timeout_seconds, common::PasteWait::idle_prompt,
                                     pacing)) {
            return true;
        }
        delivery_logger().warning(pyfmt::format(
            "The prompt typed into role '%s' never showed in its input - not counted as delivered (cmux)", {role}));
        return false;
    }
    clock.sleep(settle);
    const int attempts = pacing.tunables.submit_max_attempts;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        cli::send_key(target, "enter");
        if (confirm_submitted(target, text, agent, pacing)) return true;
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
    send_role_prompt(role, target, check, prefix, false, agent, pacing);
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
