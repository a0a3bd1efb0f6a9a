// The main command ("zembrel" token): its command-line grammar, the adjustments made to the parsed
// options, backend resolution, and the flow that runs one subcommand, prints one listing, or
// builds or re-attaches the workspace of a project folder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/backends/selection/selection.hpp"
#include "zembrel/cli/console.hpp"
#include "zembrel/cli/services.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/maintenance/questions.hpp"
#include "zembrel/support/argparse.hpp"

namespace zembrel::cli {

// Template names retired from the built-ins, each with the template it now builds.
inline constexpr std::pair<std::string_view, std::string_view> RETIRED_TEMPLATE_ALIASES[] = {
    {"native", config::DEFAULT_TEMPLATE},
    {"agentic", config::DEFAULT_TEMPLATE},
    {"supervised", config::DEFAULT_TEMPLATE},
};

// One subcommand of the main command. The table of them drives both the grammar (each row adds its
// parser under its name) and the dispatch (the parsed name picks the row), so a name is spelled
// once. Both functions are references: a row without either does not compile.
struct Subcommand {
    std::string_view name;
    // Adds the subcommand, with its help text and arguments, to `commands` under `name`.
    void (&grammar)(argparse::Subparsers& commands, const std::string& name);
    // Runs it on the parsed options; returns the exit status, or ends early with ExitRequest.
    int (&run)(argparse::Namespace& options, const Services& services);
    // Whether the once-per-version asset sync runs before it.
    bool syncs_assets = true;
};

// The subcommands in the order of the help output.
std::span<const Subcommand> subcommands();

// Each subcommand's grammar (parser.cpp), named after it.
namespace grammar {
void update(argparse::Subparsers& commands, const std::string& name);
void doctor(argparse::Subparsers& commands, const std::string& name);
void uninstall(argparse::Subparsers& commands, const std::string& name);
void config(argparse::Subparsers& commands, const std::string& name);
void reset(argparse::Subparsers& commands, const std::string& name);
void gc(argparse::Subparsers& commands, const std::string& name);
void watchdog(argparse::Subparsers& commands, const std::string& name);
void defer(argparse::Subparsers& commands, const std::string& name);
void defer_resolve(argparse::Subparsers& commands, const std::string& name);
void pause(argparse::Subparsers& commands, const std::string& name);
void cancel(argparse::Subparsers& commands, const std::string& name);
void unpause(argparse::Subparsers& commands, const std::string& name);
void deferrals(argparse::Subparsers& commands, const std::string& name);
void journal(argparse::Subparsers& commands, const std::string& name);
void status(argparse::Subparsers& commands, const std::string& name);
void memory(argparse::Subparsers& commands, const std::string& name);
void mcp(argparse::Subparsers& commands, const std::string& name);
void hub(argparse::Subparsers& commands, const std::string& name);
}  // namespace grammar

// The main command's whole grammar: the top-level options and every subcommand, with their help
// texts. Built afresh on each run, as its defaults read the current directory and the
// environment (ZEMBREL_ORIGIN_ROOT, ZEMBREL_INSTANCE). Throws when the current directory cannot
// be read.
argparse::Parser build_parser();

const Services& default_services();
// The backends the main command builds: the configured ones, cmux with the automation socket's
// repair for its start (questions through `console`, which must outlive every backend made) and
// the hub with the MCP server's self-test for its entry check.
backends::BackendFactory command_backend_factory(Console& console);
// The doctor's and the repairs' questions, asked through `console`.
maintenance::Questions console_questions(Console& console);

// The main command's entry: `argv` is the program name followed by its arguments. Parses them
// (help and usage errors end with ExitRequest) and runs the chosen command; returns the status,
// or ends the process early with ExitRequest.
int main(const std::vector<std::string>& argv);
int main(const std::vector<std::string>& argv, const Services& services);

// True when ZEMBREL_SKIP_ASSET_SYNC holds any non-empty text ("0" included): the main command
// then starts without the once-per-version asset sync.
bool _asset_sync_skipped();

// Whether this start of the main command runs the once-per-version asset sync: every subcommand
// but `update` and `uninstall`, and none with ZEMBREL_SKIP_ASSET_SYNC set.
bool _syncs_assets_at_start(const argparse::Namespace& options);

// `zembrel watchdog`: the backend's run drives the watchdog's loop over the workspace of --root
// (home-expanded, absolute) and --instance until the process is interrupted. A negative
// --resume-after and an invalid instance are refused (status 1); any other error is logged as
// "Watchdog failed for '<root>'" with status 1.
void _run_watchdog_command(argparse::Namespace& options, const Services& services);

// ---- option adjustments, in the order the main command makes them ----

// --manual (auto_handoff false) turns autonomous mode (think) off too.
void _apply_manual_override(argparse::Namespace& options);
// A retired template name becomes its replacement, with a warning.
void _apply_retired_template_alias(argparse::Namespace& options);
// --hub: the default template becomes "hub", and the option "hub_backend" names the inner backend
// the hub wraps (--tmux, else --cmux, else the configured one). The configuration's errors pass
// through, and the options are then left without "hub_backend".
void _apply_hub_mode(argparse::Namespace& options);

// What a build chose for itself, carried in its options rather than in this process's
// environment; every process the build starts is handed it as variables.
struct RunChoices {
    std::string agent;
    std::optional<std::string> claude_binary{};  // --ai, when not empty
    std::optional<std::string> hub_backend{};    // hub mode: the backend the hub wraps

    // What the run's templates are built with: its agent and Claude program.
    config::TemplateChoices template_choices() const;
    // ZEMBREL_AGENT; ZEMBREL_CLAUDE_BINARY with --ai; ZEMBREL_TERMINAL=hub and ZEMBREL_HUB_BACKEND
    // in hub mode. A variable the run did not choose is left as the child inherits it.
    std::map<std::string, std::string> child_environment() const;
};

// The project folder of a build (`--root`, expanded and made absolute) must be an existing
// directory; otherwise logs the error and ends with ExitRequest{1}, before anything is written.
void _check_root(const std::string& root);

// ---- backends ----

struct ResolveOptions {
    bool force_tmux = false;
    bool force_cmux = false;
    // A build's own choices: hub mode over its inner backend, and the variables for the server.
    const RunChoices* run = nullptr;
    // A command that acts on a hub's workspace: the hub over this inner backend.
    std::optional<std::string> hub_backend{};
};

// The backend --tmux / --cmux (or, with neither, the environment and configuration) choose; in a
// build's hub mode the hub over the inner backend its options name. Both flags, or a backend
// choice the selection rejects, log the error and end with ExitRequest{1}.
std::unique_ptr<backends::TerminalBackend> _resolve_backend(const Services& services, const ResolveOptions& options = {});

// `zembrel doctor [--yes] [--no-launch]`: every check and repair of the environment, questions
// through `console`, then the tmux persistence report and, when every required check passed, the
// ready line. Status 0 when ready, else 1.
int _run_doctor_command(argparse::Namespace& options, Console& console);

// The doctor's closing report on the tmux persistence plugins; logs nothing without tmux.
void _check_tmux_persistence();

}  // namespace zembrel::cli
