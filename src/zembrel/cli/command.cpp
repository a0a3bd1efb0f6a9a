#include "zembrel/cli/command.hpp"
#include "zembrel/cli/restore.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>

#include "zembrel/backends/cmux/backend.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/hub/backend.hpp"
#include "zembrel/backends/selection/selection.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/backends/tmux/persist.hpp"
#include "zembrel/cli/journal_view.hpp"
#include "zembrel/cli/listings.hpp"
#include "zembrel/cli/memory_view.hpp"
#include "zembrel/cli/operator.hpp"
#include "zembrel/cli/status_view.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/maintenance/assets_sync.hpp"
#include "zembrel/maintenance/cmux_automation.hpp"
#include "zembrel/maintenance/doctor.hpp"
#include "zembrel/maintenance/update.hpp"
#include "zembrel/mcp/self_test.hpp"
#include "zembrel/mcp/server.hpp"
#include "zembrel/operator/cancel.hpp"
#include "zembrel/operator/defer.hpp"
#include "zembrel/operator/hub_status.hpp"
#include "zembrel/operator/pause.hpp"
#include "zembrel/operator/target.hpp"
#include "zembrel/platform/desktop.hpp"
#include "zembrel/cli/workspace.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/terminal_text.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/watchdog/watchdog.hpp"

namespace zembrel::cli {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.cli");
    return instance;
}

[[noreturn]] void fail(std::string_view message) {
    logger().error(message);
    throw ExitRequest{1};
}

// The agent the command line chose for this run (--agent); none when it chose none.
std::optional<std::string> chosen_agent(const argparse::Namespace& options) {
    std::optional<std::string> chosen = options.optional_text("agent");
    if (chosen && chosen->empty()) chosen.reset();
    return chosen;
}

// Builds or re-attaches the workspace the options name, through the backend's run.
void build_or_attach(argparse::Namespace& options, const Services& services, const RunChoices& run) {
    // The folder's path is typed into every pane of the workspace (the launch line sources a
    // script named after it), where a control character in it would act instead of standing for
    // itself: a Ctrl-U erases what was typed before it and leaves the rest of the name to run.
    const std::string root = paths::abspath(paths::expanduser(options.text("root")));
    if (terminal_text::has_control(root)) {
        fail("Refusing to open a workspace in " + pyfmt::repr(root) +
             ": the folder's path holds control characters, which would reach the panes as keystrokes. "
             "Rename the folder and run zembrel there again.");
    }
    const std::string template_name = options.text("template");
    // Resolved once: the build and its panes use this very template.
    config::Template template_;
    try {
        template_ = config::get_template(template_name, nullptr, run.template_choices());
    } catch (const LookupFailure& error) {
        fail(error.what());
    }
    // A pane pinned to an agent that is not installed would open on a failed launch: refused
    // before anything is built.
    if (!maintenance::environment::check_template_agent_pins(
            {.only_template = template_name, .choices = run.template_choices()})) {
        throw ExitRequest{1};
    }
    _check_root(options.text("root"));
    // The hub road chose its inner backend itself, --tmux winning over --cmux.
    std::unique_ptr<backends::TerminalBackend> backend =
        run.hub_backend ? _resolve_backend(services, {.run = &run})
                        : _resolve_backend(services, {.force_tmux = options.flag("tmux"),
                                                      .force_cmux = options.flag("cmux"),
                                                      .run = &run});
    const std::optional<std::string> base_branch = options.optional_text("base_branch");
    const cli::workspace::OpenOptions open{.root = options.text("root"),
                                      .template_name = template_name,
                                      .template_ = template_,
                                      .child_environment = run.child_environment(),
                                      .force_new = options.flag("new"),
                                      .auto_handoff = options.flag("auto_handoff"),
                                      .lazy = !options.flag("eager"),
                                      .think = options.flag("think"),
                                      .saver = options.flag("saver"),
                                      .max_items = static_cast<int>(options.integer("max_items")),
                                      .base_branch = base_branch,
                                      .watchdog = options.flag("watchdog"),
                                      .deferral_conductor = options.flag("deferral_conductor")};
    try {
        backend->run([&](backends::TerminalBackend& self) { cli::workspace::open_workspace(self, open); });
    } catch (const std::exception& error) {
        // A preflight refusal is an ExitRequest, not an error, and passes through unreported.
        logger().error_with_traceback("Failed to build workspace for '" + open.root + "'", error);
        throw ExitRequest{1};
    }
}

// The value of --ai is the first word of every Claude pane's launch command, which the pane's
// shell splits into words: what is looked for is the program those words start, as the launch
// will run it. A path holding a blank would run only its first word.
void check_ai_program(const std::string& value) {
    std::vector<std::string> words;
    try {
        words = shlex::split(value);
    } catch (const InvalidValue& error) {
        fail("--ai " + pyfmt::repr(value) + ": the panes' shell could not split it into words (" + error.what() +
             ") - give the program's name or its path.");
    }
    const std::string program = backends::common::launched_program(value);
    if (words.empty() || program.empty()) fail("--ai " + pyfmt::repr(value) + ": names no program to run.");
    if (process::which(program)) return;
    if (program == value && program.find('/') != std::string::npos) {
        // A path is run as it is, never looked for on PATH: say what stands there.
        if (files::is_dir(program)) {
            fail("--ai " + pyfmt::repr(value) + ": " + pyfmt::repr(program) +
                 " is a directory - give the path of the program itself.");
        }
        if (files::exists(program)) {
            fail("--ai " + pyfmt::repr(value) + ": " + pyfmt::repr(program) +
                 " is not executable - make it executable, or give another program's path.");
        }
        fail("--ai " + pyfmt::repr(value) + ": no such program - install it, or give the program's full path.");
    }
    if (program == value) {
        fail("--ai " + pyfmt::repr(value) + ": no such program on PATH - install it, or give the program's full path.");
    }
    fail("--ai " + pyfmt::repr(value) + ": the panes' shell would run " + pyfmt::repr(program) +
         " (it splits the value at blanks), and there is no such program - quote a path that holds a blank within "
         "the value, or give one without.");
}

// No subcommand: the listings in their order, then the build.
int run_main_command(argparse::Namespace& options, const Services& services) {
    Console& console = *services.console;
    const bool json = options.flag("json");
    if (json && options.flag("list_agents")) {
        _print_agent_listing_json(console.out());
        return 0;
    }
    if (json && options.flag("list_templates")) {
        try {
            _print_template_listing_json(options.optional_text("templates_path"), console.out());
        } catch (const OsError& error) {
            fail(std::string("--templates-path: ") + error.what());
        }
        return 0;
    }
    std::string resolved_agent;
    try {
        resolved_agent = config::load_agent({.cli_override = options.optional_text("agent")});
    } catch (const InvalidValue& error) {
        fail(error.what());
    }
    RunChoices run{.agent = resolved_agent};
    if (const std::optional<std::string> ai = options.optional_text("ai"); ai && !ai->empty()) run.claude_binary = ai;
    if (options.flag("list_agents")) {
        _print_agent_listing(resolved_agent, console.out());
        return 0;
    }
    if (options.flag("list_templates")) {
        _print_template_listing(console.out(), run.template_choices());
        return 0;
    }
    if (options.flag("restore")) {
        _run_restore_listing(services);
        return 0;
    }
    if (options.flag("hub")) {
        _apply_hub_mode(options);
        run.hub_backend = options.text("hub_backend");
    }
    // Every Claude pane would run it: a program that is not there is refused before anything is
    // built, not found out from a bare shell in each pane.
    if (run.claude_binary) check_ai_program(*run.claude_binary);
    // Every unpinned pane would start it: an agent that is not there is refused before anything
    // is built, as a pin to one is (a claude named with --ai was looked for just now).
    if (const std::optional<std::string> chosen = chosen_agent(options);
        chosen && !(*chosen == "claude" && run.claude_binary) &&
        !maintenance::environment::check_chosen_agent_installed(*chosen)) {
        throw ExitRequest{1};
    }
    build_or_attach(options, services, run);
    return 0;
}

// The subcommands' handlers. Those that report through their output and errors alone end with
// status 0.

using argparse::Namespace;

int update_command(Namespace&, const Services&) {
    maintenance::update::run_update();
    return 0;
}

int doctor_command(Namespace& options, const Services& services) {
    return _run_doctor_command(options, *services.console);
}

int uninstall_command(Namespace&, const Services&) {
    maintenance::assets_sync::uninstall();
    return 0;
}

int config_command(Namespace& options, const Services&) {
    _run_config_command(options);
    return 0;
}

int reset_command(Namespace& options, const Services& services) {
    _run_reset_command(options, *services.console);
    return 0;
}

int gc_command(Namespace& options, const Services& services) {
    _run_gc_command(options, *services.console);
    return 0;
}

int watchdog_command(Namespace& options, const Services& services) {
    _run_watchdog_command(options, services);
    return 0;
}

int defer_command(Namespace& options, const Services& services) {
    operator_::_run_defer_command(options, services.console->out(), std::cerr);
    return 0;
}

int defer_resolve_command(Namespace& options, const Services&) {
    operator_::_run_defer_resolve_command(options);
    return 0;
}

int pause_command(Namespace& options, const Services&) {
    operator_::_run_pause_command(options);
    return 0;
}

int cancel_command(Namespace& options, const Services& services) {
    return operator_::_run_cancel_command(options, [&](bool force_tmux, bool force_cmux, bool hub) {
        std::unique_ptr<backends::TerminalBackend> backend =
            _resolve_backend(services, {.force_tmux = force_tmux, .force_cmux = force_cmux});
        const std::optional<std::string_view> name = backend->backend_name();
        if (!hub || !name || *name == backends::hub::HubBackend::BACKEND_NAME) return backend;
        // A hub's roles but its entry run as workers behind the backend that shows its entry pane.
        return _resolve_backend(services, {.hub_backend = std::string(*name)});
    });
}

int unpause_command(Namespace& options, const Services&) {
    operator_::_run_unpause_command(options);
    return 0;
}

int deferrals_command(Namespace& options, const Services& services) {
    _run_deferrals_command(options, *services.console);
    return 0;
}

int journal_command(Namespace& options, const Services& services) {
    _run_journal_command(options, *services.console);
    return 0;
}

int status_command(Namespace& options, const Services& services) {
    return _run_status_command(options, *services.console);
}

int memory_command(Namespace& options, const Services& services) {
    _run_memory_command(options, *services.console);
    return 0;
}

int mcp_command(Namespace&, const Services&) {
    mcp::run();
    return 0;
}

int hub_command(Namespace& options, const Services& services) {
    operator_::_run_hub_command(options, services.console->out());
    return 0;
}

// The new version syncs its assets at its own first start, not this one; the uninstall must not
// put back what it removes.
constexpr bool WITHOUT_ASSET_SYNC = false;

constexpr Subcommand SUBCOMMAND_TABLE[] = {
    {"update", grammar::update, update_command, WITHOUT_ASSET_SYNC},
    {"doctor", grammar::doctor, doctor_command},
    {"uninstall", grammar::uninstall, uninstall_command, WITHOUT_ASSET_SYNC},
    // No optional "serve" module exists in this build, so it has no row.
    {"config", grammar::config, config_command},
    {"reset", grammar::reset, reset_command},
    {"gc", grammar::gc, gc_command},
    {"watchdog", grammar::watchdog, watchdog_command},
    {"defer", grammar::defer, defer_command},
    {"defer-resolve", grammar::defer_resolve, defer_resolve_command},
    {"pause", grammar::pause, pause_command},
    {"cancel", grammar::cancel, cancel_command},
    {"unpause", grammar::unpause, unpause_command},
    {"deferrals", grammar::deferrals, deferrals_command},
    {"journal", grammar::journal, journal_command},
    {"status", grammar::status, status_command},
    {"memory", grammar::memory, memory_command},
    {"mcp", grammar::mcp, mcp_command},
    {"hub", grammar::hub, hub_command},
};

// The names are the parser's: each one given, and given once.
constexpr bool has_distinct_names(std::span<const Subcommand> table) {
    for (std::size_t row = 0; row < table.size(); ++row) {
        if (table[row].name.empty()) return false;
        for (std::size_t earlier = 0; earlier < row; ++earlier) {
            if (table[earlier].name == table[row].name) return false;
        }
    }
    return true;
}
static_assert(has_distinct_names(SUBCOMMAND_TABLE));

// The row of a name the parser accepted: it accepts only the names of the table.
const Subcommand& subcommand_named(std::string_view name) {
    for (const Subcommand& subcommand : SUBCOMMAND_TABLE) {
        if (subcommand.name == name) return subcommand;
    }
    throw std::logic_error("no subcommand is named " + pyfmt::repr(name));
}

}  // namespace

std::span<const Subcommand> subcommands() { return SUBCOMMAND_TABLE; }

maintenance::Questions console_questions(Console& console) {
    return {
        .stdin_is_terminal = [&console] { return console.stdin_is_terminal(); },
        .read_line = [&console](std::string_view prompt) { return console.read_line(prompt); },
        .print_line = [&console](std::string_view line) { console.out() << line << '\n' << std::flush; },
    };
}

backends::BackendFactory command_backend_factory(Console& console) {
    backends::BackendFactory table = backends::default_backend_factory();
    table.make_cmux = [&console]() -> std::unique_ptr<backends::TerminalBackend> {
        return std::make_unique<backends::cmux::CmuxBackend>(backends::common::Pacing{}, [&console] {
            return maintenance::cmux_automation::ensure_cmux_automation_enabled({.questions = console_questions(console)});
        });
    };
    table.make_hub = [](std::unique_ptr<backends::TerminalBackend> inner) -> std::unique_ptr<backends::TerminalBackend> {
        return std::make_unique<backends::hub::HubBackend>(
            std::move(inner),
            backends::hub::HubOptions{.verify_server = [](double timeout) { return mcp::verify_server(timeout); }});
    };
    return table;
}

const Services& default_services() {
    static const backends::BackendFactory factory = command_backend_factory(standard_console());
    static const Services services{
        .get_backend =
            [](const backends::SelectionRequest& request) { return backends::select_backend(request, factory); },
        .restore_backend = [] { return backends::get_backend("tmux"); },
        .list_restorable = [](backends::TerminalBackend& backend) { return backend.list_all_workspaces(); },
        .console = &standard_console(),
    };
    return services;
}

int main(const std::vector<std::string>& argv) { return main(argv, default_services()); }

int main(const std::vector<std::string>& argv, const Services& services) {
    const argparse::Parser parser = build_parser();
    argparse::Namespace options = parser.parse_args({argv.begin() + 1, argv.end()});
    platform::setup_logging(options.flag("verbose"));
    _apply_manual_override(options);
    _apply_retired_template_alias(options);

    const std::optional<std::string> command = options.optional_text("command");
    const Subcommand* chosen = command ? &subcommand_named(*command) : nullptr;
    // Once per version, before any other work.
    if (_syncs_assets_at_start(options)) maintenance::assets_sync::sync_if_needed();
    if (chosen != nullptr) return chosen->run(options, services);
    // A build consults the settings at many steps: one reading serves them all.
    const config::SettingsSnapshot settings;
    return run_main_command(options, services);
}

void _run_watchdog_command(argparse::Namespace& options, const Services& services) {
    if (options.number("resume_after") < 0) fail("--resume-after must not be negative.");
    const std::string given_root = options.text("root");
    const std::string root = paths::abspath(paths::expanduser(given_root));
    // The folder names the state directory the watchdog claims and every line it logs: one with
    // control characters is refused as the build refuses it, and one that is not there gets no
    // state directory and no watchdog that would watch nothing.
    if (terminal_text::has_control(root)) {
        fail("Refusing to watch " + pyfmt::repr(root) +
             ": the folder's path holds control characters. Rename the folder and run zembrel there again.");
    }
    if (!files::is_dir(root)) {
        fail("Cannot watch '" + root + "': " + (files::exists(root) ? "not a directory" : "no such directory") +
             " (run the watchdog in the workspace folder, or name it with --root)");
    }
    const std::optional<std::string> instance_text = options.optional_text("instance");
    state::Instance instance =
        instance_text && !instance_text->empty() ? state::Instance(*instance_text) : std::nullopt;
    // The instance names the session directory every pass writes into: refused before the loop
    // rather than failing every pass.
    if (instance && !state::is_valid_instance(*instance)) {
        fail("Watchdog failed for '" + given_root + "': invalid instance name " + pyfmt::repr(*instance));
    }
    // Started by hand (a build names its session): the live workspace's session, found as the
    // operator commands find it (the pane's own, else the one up on the tool's tmux server; several
    // or none refused), so a pause there is seen and the markers land where `zembrel status` reads.
    if (!instance) instance = operator_::target_session(root, std::nullopt, operator_::Use::change);
    // One watchdog per session: a second one (started by hand beside the build's) leaves the
    // session to the first.
    std::optional<files::FileLock> claim;
    try {
        claim = workspace::_claim_watchdog(root, instance);
        if (!claim) {
            logger().info("Another watchdog already watches '" + root + "' - leaving it to that one");
            return;
        }
    } catch (const OsError& error) {
        logger().warning(std::string("Could not take the watchdog lock (non-fatal): ") + error.what());
    }
    std::unique_ptr<backends::TerminalBackend> backend =
        _resolve_backend(services, {.force_tmux = options.flag("tmux"), .force_cmux = options.flag("cmux")});
    const watchdog::WatchOptions watch_options{.interval_seconds = options.number("interval"),
                                               .stall_after_seconds = options.number("stall_after"),
                                               .auto_resume = options.flag("auto_resume"),
                                               .resume_after_seconds = options.number("resume_after")};
    try {
        backend->run([&](backends::TerminalBackend& running) {
            const watchdog::Watch watch{.backend = running, .root = root, .instance = instance};
            watchdog::run_watchdog(watch, watch_options);
        });
    } catch (const std::exception& error) {
        logger().error_with_traceback("Watchdog failed for '" + given_root + "'", error);
        throw ExitRequest{1};
    }
}

int _run_doctor_command(argparse::Namespace& options, Console& console) {
    const bool ready = maintenance::environment::run_doctor_checks(
        {.assume_yes = options.flag("yes"), .launch = options.flag("launch"), .questions = console_questions(console)});
    // The persistence plugins are reported whatever the verdict; they never change it.
    try {
        _check_tmux_persistence();
    } catch (const std::exception& error) {
        logger().warning(std::string("Could not check the tmux persistence plugins: ") + error.what());
    }
    if (!ready) return 1;
    logger().info("zembrel is ready. Run 'zembrel' in any project folder.");
    return 0;
}

bool _asset_sync_skipped() {
    const char* value = std::getenv("ZEMBREL_SKIP_ASSET_SYNC");
    return value != nullptr && *value != '\0';
}

bool _syncs_assets_at_start(const argparse::Namespace& options) {
    if (_asset_sync_skipped()) return false;
    const std::optional<std::string> command = options.optional_text("command");
    return !command || subcommand_named(*command).syncs_assets;
}

void _check_root(const std::string& root) {
    // Refused before the backend starts, which writes its configuration: a folder that is not
    // there would give panes whose `cd` fails and a state directory for nothing.
    const std::string path = paths::abspath(paths::expanduser(root));
    if (files::is_dir(path)) return;
    const char* problem = files::exists(path) ? "not a directory" : "no such directory";
    fail("Cannot open a workspace in '" + path + "': " + problem +
         " (run zembrel in the project folder, or name it with --root)");
}

// ---- backends ----

config::TemplateChoices RunChoices::template_choices() const { return {.agent = agent, .claude_binary = claude_binary}; }

std::map<std::string, std::string> RunChoices::child_environment() const {
    std::map<std::string, std::string> env{{"ZEMBREL_AGENT", agent}};
    if (claude_binary) env["ZEMBREL_CLAUDE_BINARY"] = *claude_binary;
    if (hub_backend) {
        env["ZEMBREL_TERMINAL"] = "hub";
        env["ZEMBREL_HUB_BACKEND"] = *hub_backend;
    }
    return env;
}

std::unique_ptr<backends::TerminalBackend> _resolve_backend(const Services& services, const ResolveOptions& options) {
    if (options.force_tmux && options.force_cmux) fail("--tmux and --cmux are mutually exclusive.");
    backends::SelectionRequest request;
    if (options.force_tmux) request.name = "tmux";
    if (options.force_cmux) request.name = "cmux";
    if (options.hub_backend) {
        request.name = "hub";
        request.hub_backend = options.hub_backend;
    }
    if (options.run != nullptr) {
        if (options.run->hub_backend) {
            request.name = "hub";
            request.hub_backend = options.run->hub_backend;
        }
        request.server_environment = options.run->child_environment();
    }
    try {
        return services.get_backend(request);
    } catch (const InvalidValue& error) {
        fail(error.what());
    } catch (const BackendUnavailableError& error) {
        fail(error.what());
    }
}

void _check_tmux_persistence() {
    if (!platform::is_tmux_available()) return;
    const std::string& plugins = backends::tmux::persist::paths().plugins_dir;
    if (backends::tmux::persist::plugins_present()) {
        logger().info("tmux backend: vendored resurrect/continuum plugins found at " + plugins);
        return;
    }
    logger().warning("tmux backend: vendored resurrect/continuum plugins not found at " + plugins +
                     " - run 'zembrel-sync-assets' to install them (session persistence across a reboot won't work "
                     "until then; the tmux backend itself is otherwise unaffected).");
}

}  // namespace zembrel::cli
