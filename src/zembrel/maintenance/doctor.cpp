/*
 * Runs a fixed sequence of environment checks and folds their results into one verdict. Each check
 * is wrapped so that a false result or a standard exception clears the verdict while later checks
 * still run. A terminal repair that reports failure is the exception and ends the run at once. The
 * checks for other copies, cmux's socket and the MCP server only report what they find, so they
 * fail the verdict only by throwing. The answers to questions and the assume_yes choice are handed
 * down from the options to the steps that repair.
 */
#include "zembrel/maintenance/doctor.hpp"

#include <exception>
#include <string>
#include <vector>

#include "zembrel/agents/registry.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/maintenance/cmux_automation.hpp"
#include "zembrel/maintenance/doctor_terminal.hpp"
#include "zembrel/maintenance/environment.hpp"
#include "zembrel/mcp/self_test.hpp"
#include "zembrel/platform/packages.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"
#include "zembrel/tiers/models.hpp"
#include "zembrel/tiers/models_loader.hpp"

namespace zembrel::maintenance::environment {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.environment");
    return instance;
}

// Runs one step; an error of a service it calls is logged and fails the step, and the sequence
// goes on.
template <typename Step>
bool guarded(std::string_view what, Step&& step) {
    // Only exceptions derived from std::exception are turned into a failed step; anything else
    // passes through and ends the whole run.
    try {
        return step();
    } catch (const std::exception& error) {
        logger().error(pyfmt::format("%s could not finish: %s", {what, error.what()}));
        return false;
    }
}

// Step 6 when nothing is usable: on macOS cmux through Homebrew; elsewhere tmux is all it takes,
// installed with the system's own package manager.
bool repair_terminal_setup(const DoctorOptions& options) {
    if (options.macos) {
        logger().warning("No supported terminal setup found (cmux, or tmux + its viewer).");
        // An empty list selects the overload without locations, so the default ones apply instead
        // of a search through none.
        return options.brew_locations.empty()
                   ? install_cmux_via_brew(options.assume_yes, options.questions)
                   : install_cmux_via_brew(options.assume_yes, options.questions, options.brew_locations);
    }
    logger().warning("No supported terminal setup found (tmux, which shows the workspace in this terminal).");
    if (const std::optional<std::string> command = platform::install_command("tmux")) {
        logger().error("tmux is not installed. Install it with '" + *command + "' and re-run.");
    } else {
        logger().error("tmux is not installed. Install it with your system's package manager and re-run.");
    }
    // This branch only tells the user what to install, so the step stays failed even when a
    // command was found.
    return false;
}

}  // namespace

bool is_claude_installed() { return agents::get_agent("claude")->is_installed(); }

void check_mcp_server() {
    check_mcp_server([] { return mcp::verify_server(); });
}

void check_mcp_server(const std::function<std::pair<bool, std::string>()>& verify_server) {
    // The second value is used only on failure, where it becomes the reason in the warning.
    const auto [answered, detail] = verify_server();
    if (answered) {
        logger().info("zembrel's MCP server answers (hub live view available).");
        return;
    }
    logger().warning(pyfmt::format(
        "zembrel's MCP server did not start (%s). Hub workspaces will still run, but chief won't have "
        "dispatch()/follow() and headless activity will only surface as typed digests, not live.",
        {detail}));
}

bool run_doctor_checks(const DoctorOptions& options) {
    bool verdict = true;
    const auto step = [&](std::string_view what, auto&& body) {
        // The verdict is only ever cleared here, so a later success cannot hide an earlier
        // failure.
        if (!guarded(what, body)) verdict = false;
    };

    step("The check for other copies of zembrel", [] {
        _warn_competing_installs();
        return true;
    });
    step("The claude check", [] {
        if (is_claude_installed()) return true;
        logger().error("The 'claude' CLI was not found on PATH. Install Claude Code (" + std::string(CLAUDE_CODE_PAGE) +
                       ") and re-run.");
        return false;
    });
    step("The agent check", [&] {
        return run_agent_doctor_check(
            {.assume_yes = options.assume_yes, .questions = options.questions, .hooks_trusted = options.hooks_trusted});
    });
    step("The template pin check", [] { return check_template_agent_pins(); });
    step("The model manifest check", [] {
        const std::optional<std::string> error = tiers::models::user_override_error();
        // An override that is being ignored fails the verdict, although the tool can carry on
        // without it: the user's choice of models is not in effect.
        if (!error) return true;
        logger().error(pyfmt::format("%s is being ignored: %s", {tiers::models::user_models_path(), *error}));
        return false;
    });

    // Starts true so that only a repair that returned false stops the run. If the detection or the
    // repair throws, the assignment never happens: the verdict becomes false, but the steps below
    // still run.
    bool terminal_repaired = true;
    step("The terminal check", [&] {
        const std::vector<std::string> usable = detect_usable_backends(options.macos);
        if (!usable.empty()) {
            logger().info("Found usable terminal setup(s): " + strings::join(usable, ", "));
            return true;
        }
        // Kept outside the lambda as well as returned, because step reports nothing back to this
        // function beyond the shared verdict.
        terminal_repaired = repair_terminal_setup(options);
        return terminal_repaired;
    });
    // Without a terminal setup nothing else can be tried out.
    if (!terminal_repaired) return false;

    step("The cmux automation check", [&] {
        // The socket matters only when cmux is both the configured backend and installed. In every
        // other case the step passes without a probe, so nothing is launched or edited.
        if (config::load_terminal_backend() != "cmux" || !is_cmux_installed(options.macos)) return true;
        const cmux_automation::Reachability result = cmux_automation::ensure_cmux_automation_enabled(
            {.assume_yes = options.assume_yes, .launch = options.launch, .questions = options.questions});
        // An unreachable socket is a warning and leaves the verdict alone; only an exception from
        // the calls above fails this step.
        if (!result.first && result.second) logger().warning(*result.second);
        return true;
    });
    step("The MCP self-test", [&] {
        // An empty std::function converts to false, and calling one would throw, so the real
        // self-test is chosen here.
        if (options.verify_server) {
            check_mcp_server(options.verify_server);
        } else {
            check_mcp_server();
        }
        return true;
    });
    return verdict;
}

}  // namespace zembrel::maintenance::environment
