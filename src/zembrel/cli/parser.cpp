// The grammar of the main command: each subcommand's, for its row of the table in command.cpp (whose
// order is that of the help output), and the top-level options, in the order of the help output.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/cli/command.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/platform/os.hpp"
#include "zembrel/platform/version.hpp"
#include "zembrel/state/deferrals.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/watchdog/watchdog.hpp"

namespace zembrel::cli {

namespace {

using argparse::Action;
using argparse::Argument;
using argparse::Parser;
using argparse::Type;
using argparse::Value;

using watchdog::DEFAULT_INTERVAL_SECONDS;
using watchdog::DEFAULT_STALL_AFTER_SECONDS;

// N is deduced from the table, so a name added to a table of roles, kinds or gap classes becomes
// an accepted choice with no change here.
template <std::size_t N>
std::vector<std::string> texts(const std::array<std::string_view, N>& names) {
    // The iterators do not convert to strings, so the braces pick the vector's range constructor.
    // That one builds each string explicitly from its string_view, which has no implicit
    // conversion, and the result owns its characters.
    return {names.begin(), names.end()};
}

// Called while the parser is being built, so the default is the directory of that moment and a
// later change of directory does not move it. This form of current_path throws when the working
// directory cannot be determined.
std::string current_directory() { return std::filesystem::current_path().string(); }

// An option or positional that takes one value. Leave out the default where the handler must
// notice absence, as with memory's --forget, which is read by optional_text. Give one, even an
// empty string, where the handler reads it by text(), as with --body.
Argument value(std::string name, std::string help, std::optional<Value> default_value = std::nullopt) {
    return {.names = {std::move(name)}, .default_value = std::move(default_value), .help = std::move(help)};
}

// Handlers look the flag up by its name without the leading dashes and with underscores inside:
// `--dry-run` is read as flag("dry_run").
Argument flag(std::string name, std::string help) {
    return {.names = {std::move(name)}, .action = Action::store_true, .help = std::move(help)};
}

// A switch that is on until the option is given. `dest` names what is switched off, so code asks a
// positive question: --manual clears `auto_handoff`, and _apply_manual_override tests that key,
// not one called manual.
Argument negative_flag(std::string name, std::string dest, std::string help) {
    return {.names = {std::move(name)}, .action = Action::store_false, .dest = std::move(dest), .help = std::move(help)};
}

// Takes the argument by value and marks that copy, so it can wrap the result of either value() or
// flag(). The callers pass empty help texts with it.
Argument hidden(Argument argument) {
    argument.hidden = true;
    return argument;
}

// The default is the directory itself, not a missing value, so handlers can read text("root")
// without a check. A command that must tell an omitted folder from a given one needs value()
// instead, as cancel does.
Argument root_option(const std::string& help) { return value("--root", help, current_directory()); }

// What a command-line text says of the terminal backends: on macOS cmux is the default; elsewhere
// this build runs on tmux alone (cmux is a macOS application).
std::string on_platform(std::string macos, std::string elsewhere) { return platform::ON_MACOS ? macos : elsewhere; }

// Shared by journal, status, memory and the hub views, so that the same option reads the same in
// each.
constexpr const char* READ_FOLDER = "Workspace folder to read (default: current directory).";
// For commands where an omitted instance means the flat directory. `status` and `hub statusline`
// choose differently and therefore carry texts of their own.
constexpr const char* FLAT_INSTANCE = "Session instance to read (default: the flat, pre-scoping marker directory).";

// The choices come from the state layer's list of roles, so a misspelt role is turned away while
// parsing, before a handler goes looking for its pane. The name has no dashes, which makes it a
// positional argument.
Argument role_positional(std::string help) {
    return {.names = {"role"}, .choices = texts(state::CANONICAL_ROLES), .help = std::move(help)};
}

}  // namespace

namespace grammar {

// The name arrives from the caller's table instead of being written here again, so the table and
// the parser cannot disagree on the spelling. The parser returned by add_parser is dropped because
// this command has no arguments to add.
void update(argparse::Subparsers& commands, const std::string& name) {
    commands.add_parser(name, {.help = std::string("Install the latest published zembrel with 'npm install -g @kestrune/zembrel@latest'; its next start resyncs the bundled commands, prompts and hooks. A copy built from a clone of the repository is left alone and says how to update it: pull, then scripts/run.")});
}

void doctor(argparse::Subparsers& commands, const std::string& name) {
    // The text is joined from a platform-dependent opening and a tail common to both, so a change
    // to the one-time setup advice or the preflight note is made once.
    Parser& doctor = commands.add_parser(name, {.help = on_platform("Check and repair everything zembrel needs: the claude CLI, the coding agent, and a usable terminal backend (cmux or tmux + its viewer).", "Check and repair everything zembrel needs: the claude CLI, the coding agent, and a usable terminal backend (tmux, which shows the workspace in your own terminal).") + std::string(" Run it once after installing zembrel and your coding agent, so the one-time setup happens then rather than partway through your first real run. The tmux backend's own preflight (tmux installed/new enough) also runs at build time (see 'terminal.backend').")});
    // The two texts promise different things for the same flag: on macOS it covers installing and
    // configuring cmux, elsewhere the choice among several agents and the hook-trust step. A
    // change in what --yes skips has to be reflected in the right one.
    doctor.add_argument(flag("--yes", on_platform("Don't prompt before installing cmux via Homebrew or fixing cmux's automation socket config. Required when running non-interactively.", "Don't prompt: among several installed agents the first in priority order becomes the default, and the Codex hook-trust step, which needs a person at the terminal, is skipped with a message.")));
    // Stored as `launch`, true unless the option is given, so that the handler need not test a
    // negated name.
    doctor.add_argument(negative_flag("--no-launch", "launch", "Don't start cmux to verify its automation socket came up, for runs where launching the app is unwanted."));
}

void uninstall(argparse::Subparsers& commands, const std::string& name) {
    commands.add_parser(name, {.help = std::string("Remove every hook zembrel installed (Stop, PreToolUse, and the observation events) and its bundled commands/prompts. Leaves your templates.toml alone. Run this before 'npm rm -g @kestrune/zembrel' (or before deleting a clone you built it in), otherwise those hooks are left pointing at commands that no longer exist and fail on every turn of every Claude Code session on this machine.")});
}

void config(argparse::Subparsers& commands, const std::string& name) {
    Parser& config = commands.add_parser(name, {.help = "Read or change a zembrel setting in config.toml/templates.toml."});
    // The nested word is kept under `config_command`, which _run_config_command compares with
    // "set". Nothing here marks that word as required, since the handler answers its absence with
    // the usage line. A second config verb would need both a parser here and a branch there.
    Parser& set = config.add_subparsers({.dest = "config_command"}).add_parser("set", {.help = "Set a dotted config key to a value, e.g. 'agent.default claude' or 'roles.reviewer deep'. Validated before anything is written; routed to config.toml or templates.toml automatically."});
    // Positionals are filled in the order they are added: `config set agent.default claude` gives
    // key "agent.default" and value "claude". Swapping these two calls would swap the meaning of
    // existing command lines.
    set.add_argument({.names = {"key"}, .help = "Dotted config key, e.g. 'agent.default'."});
    set.add_argument({.names = {"value"}, .help = "Value to set."});
}

void reset(argparse::Subparsers& commands, const std::string& name) {
    Parser& reset = commands.add_parser(name, {.help = "Rewrite templates.toml to exactly what a fresh install produces: the tier preamble, the 'default' template, and 'blend' if its agents are installed. Deletes every retired built-in under its old name, every per-role [templates.<t>.commands]/.tiers/.agents override, and any hand-written template of your own - the only way a templates.toml seeded years ago (with a stale tier pin that ROLE_TIERS has long since moved past) converges back to what zembrel ships today. Backs up first and prints exactly what changed, per role."});
    // Skips the question alone. Without this flag and without a terminal on standard input, the
    // handler stops with status 1 before it rewrites the file.
    reset.add_argument(flag("--yes", "Don't prompt for confirmation before writing - required when running non-interactively. A backup is still always written first."));
    // The handler looks at this flag before it makes the backup and before it looks at --yes, so
    // `reset --dry-run --yes` is still a dry run.
    reset.add_argument(flag("--dry-run", "Print the same summary a real run would, but write nothing (no backup, no change to templates.toml)."));
}

void gc(argparse::Subparsers& commands, const std::string& name) {
    Parser& gc = commands.add_parser(name, {.help = "Remove project state directories under ~/.zembrel/projects (or ZEMBREL_STATE_HOME) whose project is provably gone: a recorded project-path that no longer exists, or an unmistakable pytest-tmp-directory leak. Never touches a directory it can't prove is orphaned. Prints what it found before removing anything."});
    // Covers the orphaned directories only; the leftover temporary files that gc removes first are
    // never asked about.
    gc.add_argument(flag("--yes", "Don't prompt for confirmation before removing - required when running non-interactively."));
    // The handler tests this twice, once for the temporary files and once for the orphans, so
    // neither part removes anything. As with reset, it wins over --yes.
    gc.add_argument(flag("--dry-run", "Print what would be removed, but remove nothing."));
}

void watchdog(argparse::Subparsers& commands, const std::string& name) {
    Parser& watchdog = commands.add_parser(name, {.help = "Watch an open workspace's panes for stalls (stuck dialog, runaway tool loop, crashed process) and notify when one is found. Runs until interrupted - meant to be left running in its own terminal or backgrounded alongside an unattended --think/conductor run."});
    watchdog.add_argument(root_option("Workspace folder to watch (default: current directory)."));
    // The conversion makes the default a double, the kind of value that goes with Type::real,
    // whatever type the constant has. The help text is built from the same constant, so the number
    // shown follows the number used.
    watchdog.add_argument({.names = {"--interval"}, .type = Type::real, .default_value = Value(double(DEFAULT_INTERVAL_SECONDS)),
                           .help = "Seconds between polls (default: " + std::to_string(DEFAULT_INTERVAL_SECONDS) + ")."});
    // Built like --interval, from the constant for both the default and the text. Being real
    // numbers, both options take fractions such as 0.5.
    watchdog.add_argument({.names = {"--stall-after"}, .type = Type::real, .default_value = Value(double(DEFAULT_STALL_AFTER_SECONDS)),
                           .help = "Seconds of unchanged, non-idle screen output before a pane is flagged as possibly stalled (default: " + std::to_string(DEFAULT_STALL_AFTER_SECONDS) + "). Applies identically on the tmux and cmux backends (AD6)."});
    // Raw strings, because the configuration line quoted in the text contains double quotes of its
    // own.
    watchdog.add_argument(flag("--tmux", on_platform(R"(Watch a tmux-backed workspace instead of the default cmux one. Same effect as [terminal] backend = "tmux" in ~/.config/zembrel/config.toml, for this invocation only.)",
                                                     R"(Watch a tmux-backed workspace - already the default here; the flag matters only when [terminal] backend in ~/.config/zembrel/config.toml names another backend.)")));
    watchdog.add_argument(flag("--cmux", on_platform(R"(Watch a cmux-backed workspace - this is already the default, so this flag only matters when [terminal] backend is set to "tmux" in ~/.config/zembrel/config.toml and you want to override it for this invocation. Mutually exclusive with --tmux.)",
                                                     "Watch a cmux-backed workspace - cmux is a macOS application, so not one here.")));
    // Kept as `auto_resume`, true by default. The option takes away just the nudge; by its text,
    // limit detection and the wait for the reset go on.
    watchdog.add_argument(negative_flag("--no-auto-resume", "auto_resume", "Detect a provider usage limit and wait for its reset, but never send the automatic resume nudge - useful when you'd rather resume the pane by hand once you see it's ready."));
    // Written 0.0 and not 0, so that the default holds a double like a typed value does. Zero adds
    // nothing to the parsed reset time.
    watchdog.add_argument({.names = {"--resume-after"}, .type = Type::real, .default_value = Value(0.0),
                           .help = "Extra grace period, in seconds, added after a parsed usage-limit reset time before nudging the pane to resume (default: 0). Ignored when no reset time could be parsed out of the banner - that case always falls back to a fixed delay."});
    // Without a default, an omitted instance stays distinguishable from a named one.
    watchdog.add_argument(hidden(value("--instance", "")));
}

void defer(argparse::Subparsers& commands, const std::string& name) {
    Parser& defer = commands.add_parser(name, {.help = "Append one entry to the current run's deferral ledger. Called by role prompts, not normally typed by hand - a no-op if not running inside a zembrel workspace. Prints the new entry's id to stdout; if you resolve this same item yourself later in the same run, retract it with `zembrel defer-resolve <id>` instead of leaving it open for the run-completion summary to re-dispatch."});
    // Free text, unlike the role of pause and cancel: no list of choices is attached, so a name
    // outside the canonical roles gets past the parser.
    defer.add_argument({.names = {"--role"}, .required = true, .help = "Originating role."});
    // The accepted kinds are taken from the deferral ledger's own table, which keeps the command
    // line and the ledger on one vocabulary.
    defer.add_argument({.names = {"--kind"}, .choices = texts(state::deferrals::KINDS), .required = true, .help = "Kind of recorded item."});
    defer.add_argument({.names = {"--summary"}, .required = true, .help = "One sentence naming the specific thing left undone and where it lives - actionable by someone who wasn't in this run. A vague or one-word summary is refused."});
    defer.add_argument({.names = {"--pointer"}, .required = true, .help = "Path (optionally #anchor) to the prose detail in your own document. The file must already exist - write the item up first, then record it here."});
    // Not required, because leaving it out has a meaning of its own. The parser checks each
    // argument by itself, so `--gap authority --kind autonomous` passes here, and the refusal the
    // text speaks of has to come after parsing.
    defer.add_argument({.names = {"--gap"}, .choices = texts(state::GAP_CLASSES), .help = "Which of the three gap classes (AD1) produced this item: a fact you didn't have (specification), a check you couldn't run (verification), or a decision you don't own (authority). Omit for an item that isn't a role-boundary escalation. `--gap authority` may not be combined with `--kind autonomous` - that combination is refused, since an authority gap has no self-decide branch."});
}

void defer_resolve(argparse::Subparsers& commands, const std::string& name) {
    Parser& resolve = commands.add_parser(name, {.help = "Retract one entry from the current run's deferral ledger by the id `zembrel defer` printed when you recorded it. Call this the moment you resolve, yourself, an item you deferred earlier in this same run - before finishing, not batched - so the run-completion summary doesn't re-dispatch work you already did. A no-op if not running inside a zembrel workspace, same as `defer`."});
    // No type is given, so the id stays the text that was typed and need not be a number.
    resolve.add_argument({.names = {"entry_id"}, .help = "Id printed by `zembrel defer`."});
}

void pause(argparse::Subparsers& commands, const std::string& name) {
    Parser& pause = commands.add_parser(name, {.help = "Tell the watchdog you stopped a role's pane on purpose, so it stops treating it as stalled or silently finished and won't wake its dispatcher (or nudge it directly, for a usage-limit resume) to get it moving again. Clear with 'zembrel unpause <role>' when you're ready for it to continue."});
    // The one thing that must be given; the options that follow can all be left out.
    pause.add_argument(role_positional("Role whose pane you stopped."));
    // No default, so a pause without a note can be told from one with a note.
    pause.add_argument(value("--reason", "Optional note for your own reference."));
    pause.add_argument(root_option("Workspace folder (default: current directory)."));
    pause.add_argument(hidden(value("--instance", "")));
}

void cancel(argparse::Subparsers& commands, const std::string& name) {
    Parser& cancel = commands.add_parser(name, {.help = "Actually stop what a role's pane is doing right now, instead of queueing behind it. Interrupts the running turn, confirms it stopped, then clears the session and (with TEXT) sends the replacement instruction. Typing a 'drop that, do this' message into a busy pane does not cancel anything - the agent queues it and reads it after finishing the work you meant to abandon."});
    // Declared before `text`, since the positionals are filled in order: the first word is always
    // the role, and the second, if there is one, the instruction.
    cancel.add_argument(role_positional("Role whose pane to stop."));
    // At most one word as the shell sees it, so a longer instruction has to be quoted: `cancel
    // reviewer "fix the test"`. With `cancel reviewer` alone there is no text, and the pane is
    // just stopped.
    cancel.add_argument({.names = {"text"}, .nargs = {.kind = argparse::Nargs::optional}, .help = "Optional replacement instruction to send once the pane is stopped and cleared. Omit to just stop it."});
    // Off by default, so a plain cancel also clears the session; the flag leaves that step out.
    cancel.add_argument(flag("--keep-context", "Stop the turn but don't clear the session, so the pane keeps its conversation. Use when you're redirecting the same work, not abandoning it."));
    // The handler finds the pane's own workspace when no folder is given.
    cancel.add_argument(value("--root", "Workspace folder (default: this pane's own workspace, else the current directory)."));
    cancel.add_argument(hidden(value("--instance", "")));
    // The same names as the backend flags of watchdog and of the top level, but without help texts
    // here because they are hidden.
    cancel.add_argument(hidden(flag("--tmux", "")));
    cancel.add_argument(hidden(flag("--cmux", "")));
}

void unpause(argparse::Subparsers& commands, const std::string& name) {
    Parser& unpause = commands.add_parser(name, {.help = "Clear a role's pause marker (see 'zembrel pause') so the watchdog resumes its normal stall/idle-completion/usage-limit checks for it."});
    // Role, --root and --instance are declared exactly as for pause, so the command line that
    // paused a role also clears it once the verb is changed and any --reason is dropped. Keep the
    // two in step, or a marker could be set that cannot be addressed in the same way.
    unpause.add_argument(role_positional("Role to unpause."));
    unpause.add_argument(root_option("Workspace folder (default: current directory)."));
    unpause.add_argument(hidden(value("--instance", "")));
}

void deferrals(argparse::Subparsers& commands, const std::string& name) {
    Parser& deferrals = commands.add_parser(name, {.help = "List deferred/downscoped/autonomous/unresolved items for a past run (by slug) or every run found - reads the ledger directly for a run after this feature shipped, falls back to scanning that run's persisted docs for older ones."});
    // Read through optional_text("slug"): `zembrel deferrals` passes null to the audit and gets
    // every run, `zembrel deferrals login` passes "login" and gets that one.
    deferrals.add_argument({.names = {"slug"}, .nargs = {.kind = argparse::Nargs::optional}, .help = "Run/feature slug to audit (default: list all)."});
    deferrals.add_argument(root_option("Workspace folder to audit (default: current directory)."));
}

void journal(argparse::Subparsers& commands, const std::string& name) {
    Parser& journal = commands.add_parser(name, {.help = "Print a run's event journal (AD2): who held what, since when. Read-only inspection - the journal itself is written automatically by the pipeline's own hooks (guard, handoff, ask, watchdog, observe), never by hand."});
    journal.add_argument(root_option(READ_FOLDER));
    // No default, so _run_journal_command hands null to the session lookup when it is omitted.
    journal.add_argument(value("--instance", FLAT_INSTANCE));
}

void status(argparse::Subparsers& commands, const std::string& name) {
    Parser& status = commands.add_parser(name, {.help = "What is running, what is stuck, and what needs you. Derived from the journal and the workspace's own markers - read-only and safe against a live workspace. Exits non-zero when something is waiting on you or stalled, so it can be scripted."});
    status.add_argument(root_option(READ_FOLDER));
    // Has its own text because an omitted instance means the most recently active session here,
    // not the flat directory the other views fall back to.
    status.add_argument(value("--instance", "Session instance to read (default: the most recently active session for this workspace)."));
    // The top level has a --json for its listings; a key of its own keeps this answer apart from
    // that one.
    status.add_argument({.names = {"--json"}, .action = Action::store_true, .dest = "status_json", .help = "Emit the same state as JSON instead of the rendered board."});
}

void memory(argparse::Subparsers& commands, const std::string& name) {
    Parser& memory = commands.add_parser(name, {.help = "Project memory: the facts every role starts from. Listed by default; --forget <slug> removes one. Roles record these themselves as they work - stored outside the project, at ~/.zembrel/projects/<slug>/memory/."});
    memory.add_argument(root_option(READ_FOLDER));
    // Whether this has a value is what tells recording from listing in _run_memory_command, so it
    // must not get a default. An empty summary counts as none, and the facts are listed.
    memory.add_argument({.names = {"--record"}, .help = "Record a fact in one line - how this project is built, run or deployed; a convention it holds to; a correction the user made. Facts only, never a role's reasoning. Recording the same fact again corrects it rather than adding a second entry.", .metavar = "SUMMARY"});
    // The empty default lets the handler read the text and pass it on without a check, when
    // --record comes without --body. --source works the same way.
    memory.add_argument(value("--body", "Optional detail for --record, when one line isn't enough.", std::string()));
    memory.add_argument(value("--source", "Where the fact came from (an artifact path, or 'the user'), so a later reader can tell a fresh fact from a stale one.", std::string()));
    // Nothing here forbids giving --record as well. The handler looks at --forget first and
    // returns, so with both the fact is removed and none is recorded.
    memory.add_argument({.names = {"--forget"}, .help = "Delete one fact by its slug, as listed. Use this when a fact has stopped being true - a stale fact is worse than an absent one, because a role will trust it.", .metavar = "SLUG"});
}

void mcp(argparse::Subparsers& commands, const std::string& name) {
    // No arguments are declared: the server is started by a registered configuration, not by a
    // person choosing options.
    commands.add_parser(name, {.help = "Serve zembrel's own stdio MCP server (hub inline-activity ADR) - registered automatically on a hub workspace's entry pane via --mcp-config; not meant to be run by hand."});
}

void hub(argparse::Subparsers& commands, const std::string& name) {
    Parser& hub = commands.add_parser(name, {.help = "Inspect headless workers in a hub-mode workspace (hub-mode ADR AD5) - read-only, safe to run while workers are live."});
    // The reference is kept because four views are added to the same set. The chosen one is stored
    // under `hub_command`, apart from the outer `command`.
    argparse::Subparsers& views = hub.add_subparsers({.dest = "hub_command"});

    Parser& status = views.add_parser("status", {.help = "One line per headless role: state, elapsed time, token usage so far, and its last message."});
    // The views repeat --root and --instance one by one because these belong to each view's own
    // parser; `hub` itself declares neither.
    status.add_argument(root_option(READ_FOLDER));
    status.add_argument(value("--instance", FLAT_INSTANCE));

    Parser& peek = views.add_parser("peek", {.help = "Print one role's live stream log (tool calls, text, results) - read-only, safe while the worker runs."});
    // Any name is taken, without the list of choices that pause and cancel use, so an unknown role
    // is left for the handler to answer.
    peek.add_argument({.names = {"role"}, .help = "Role to peek at, e.g. researcher."});
    peek.add_argument(root_option(READ_FOLDER));
    peek.add_argument(value("--instance", FLAT_INSTANCE));
    // The explicit std::int64_t settles which kind of integer the value holds, as for --max-items.
    // The 40 in the help text is written by hand, so change both together.
    peek.add_argument({.names = {"--lines"}, .type = Type::positive_integer, .default_value = Value(std::int64_t{40}), .help = "How many of the most recent stream events to render (default: 40)."});
    // Two names on one argument, so the handler has a single value to look at whichever spelling
    // was typed.
    peek.add_argument({.names = {"-f", "--follow"}, .action = Action::store_true, .help = "Keep printing new stream events as the worker produces them (like tail -f), instead of a one-shot snapshot. Reads the log file directly - safe to run in another terminal alongside chief's pane, and never touches chief's own conversation/context. Ctrl-C to stop; exits on its own once the worker's state file shows it has stopped and no new lines have appeared for a few seconds."});

    Parser& watch = views.add_parser("watch", {.help = "Auto-follow whichever headless role is currently active, colored to match its pane theme - the always-on companion view (``--hub`` opens this in a split pane automatically). Read-only, never touches chief's own conversation/context."});
    // No role is asked for, because this view chooses the active one itself.
    watch.add_argument(root_option(READ_FOLDER));
    watch.add_argument(value("--instance", FLAT_INSTANCE));

    // Chief's pane runs this with its own environment, so the defaults come from there.
    Parser& statusline = views.add_parser("statusline", {.help = "Render the multi-line hub roster for a Claude Code statusLine - one row per headless role, live-refreshed in chief's own pane at zero context cost. Wired automatically onto chief's --hub pane; not meant to be run by hand. Reads root/instance from ZEMBREL_ORIGIN_ROOT/ZEMBREL_INSTANCE (chief's env) when the flags are omitted."});
    // Both variables are read whenever the parser is built, whatever command was typed. The
    // pointers lead into the process environment, so the texts are copied into strings below
    // before they become defaults.
    const char* origin_root = std::getenv("ZEMBREL_ORIGIN_ROOT");
    const char* instance = std::getenv("ZEMBREL_INSTANCE");
    // Unset and empty are treated alike: with ZEMBREL_ORIGIN_ROOT=/work/app the default is
    // "/work/app", and with an empty value it is the current directory. A typed --root replaces
    // either.
    statusline.add_argument(value("--root", "Workspace folder to read (default: $ZEMBREL_ORIGIN_ROOT, else current directory).",
                                  origin_root != nullptr && *origin_root != '\0' ? std::string(origin_root) : current_directory()));
    // Here an empty variable is kept: ZEMBREL_INSTANCE= gives an empty string as the default,
    // while an unset one gives a Value without content. Both branches are written as Value because
    // the conditional operator needs a common type.
    statusline.add_argument(value("--instance", "Session instance to read (default: $ZEMBREL_INSTANCE).",
                                  instance != nullptr ? Value(std::string(instance)) : Value()));
}

}  // namespace grammar

namespace {

// Declares options one at a time and does not relate them to each other. What one means for
// another, such as --manual for --think or --hub for --template, is settled after parsing by the
// functions in options.cpp.
void add_top_level_options(Parser& parser) {
    // One string feeds both the help text and the default, so the name shown is the name used.
    const std::string template_name(config::DEFAULT_TEMPLATE);
    parser.add_argument(root_option("Folder to build the workspace in (default: current directory). The resolved absolute path is used to detect an already-open workspace on re-run."));
    // Because the default is filled in, a typed `--template default` looks the same as an omitted
    // option, and _apply_hub_mode turns either into "hub". The retired names are not refused here,
    // since _apply_retired_template_alias rewrites them with a warning after parsing.
    parser.add_argument(value("--template", "Advanced: build a workspace shape you defined yourself in ~/.config/zembrel/templates.toml. There is no shape to choose between by default - zembrel builds '" + template_name + "', entered at chief. The retired built-in names (native, agentic, supervised) map to '" + template_name + "' with a deprecation warning, so existing scripts keep working. See --list-templates.", template_name));
    parser.add_argument(flag("--lazy", "Start with only the entry-role pane visible; the rest split into existence as a handoff first reaches them. This is now the default - the flag is accepted so existing scripts keep working, but it has no effect of its own. Use --eager to opt out."));
    // A flag of its own and not the negative of --lazy, so the two can stand on one command line
    // without one overwriting the other's value.
    parser.add_argument(flag("--eager", "Build every pane up front instead of revealing them lazily as a handoff first reaches each one. Opts out of the --lazy default."));
    // Sets no template by itself. _apply_hub_mode replaces the default template with "hub" and
    // also records the inner backend under `hub_backend`, leaving a template named by the user as
    // it is.
    parser.add_argument(flag("--hub", "Hub mode: one visible pane (the template's entry role, chief by default), every other role headless. Selects the 'hub' template unless --template already names one whose [templates.<t>] mode is 'hub'."));
    parser.add_argument(flag("--new", "Always build a new workspace window, even if one already exists."));
    // Clears `auto_handoff` alone. _apply_manual_override then sets `think` to false, so `--manual
    // --think` ends with both off, in whichever order they were typed.
    parser.add_argument(negative_flag("--manual", "auto_handoff", "Fully supervised mode: disables both auto-handoff (pipeline handoffs between panes - researcher->planner->principal->implementer->reviewer, including rejected/blocked bounces - only prefill the next pane's input, you press enter to advance) and autonomous (--think) mode. This is the opposite of the default: by default all handoffs auto-submit and roles decide autonomously instead of stopping to ask you. Use --manual when you're at the keyboard and want to stay in the loop on everything."));
    // The explicit default makes this true with or without the flag; the way to false is
    // _apply_manual_override.
    parser.add_argument({.names = {"--think"}, .action = Action::store_true, .default_value = Value(true), .help = "Autonomous mode (on by default): roles never stop to ask you clarifying questions. The planner, instead of pausing on an open product question, answers it the way a 30-year staff engineer at a top-tier shop would and records the answer as an explicit decision in the Planning Brief. This flag is redundant now that it's the default - kept for explicitness in scripts. Use --manual to turn it back off."});
    parser.add_argument(flag("--saver", "Let a role's own 'tier: <light|standard|deep|max>' handoff directive downgrade or raise the destination role's model tier for just that dispatch. Off by default, so a 'tier:' directive is ignored unless this flag is set. Analyst's tier can never be lowered this way."));
    // Stored under `watchdog`, the name of a subcommand as well. The two do not meet, because the
    // chosen subcommand is the value of `command`, not a key.
    parser.add_argument(negative_flag("--no-watchdog", "watchdog", "Don't auto-spawn a background 'zembrel watchdog' process for this workspace on build. By default every build starts one, scoped to this session, so both supervised and autonomous runs get stall/silent-completion notifications and automatic usage-limit resume. Has no effect when attaching to an already-open workspace - its original watchdog is still running."));
    parser.add_argument(negative_flag("--no-deferral-conductor", "deferral_conductor", R"(When a run finishes with deferred/downscoped/autonomous/unresolved items, don't attach the ledger to chief's run-complete notice. chief is the only role that ever receives it - no conductor pane is spawned or prefilled either way - so this flag means "tell chief the run finished, but keep the ledger out of its pane"; read it yourself with `zembrel deferrals` instead.)"));
    // The braces refuse a narrowing conversion, so a default that does not fit std::int64_t fails
    // to compile instead of being cut short.
    parser.add_argument({.names = {"--max-items"}, .type = Type::positive_integer, .default_value = Value(std::int64_t{backends::DEFAULT_MAX_ITEMS}),
                         .help = "Circuit breaker for a conductor-driven multi-feature run (default: " + std::to_string(backends::DEFAULT_MAX_ITEMS) + "): the conductor pane stops and reports after auto-advancing through this many backlog items, regardless of backlog state. Ignored by templates without a conductor pane (e.g. 'blend')."});
    // With --hub, _apply_hub_mode reads this flag before --cmux: `--hub --tmux --cmux` gives the
    // inner backend "tmux", and with neither flag the configured backend is loaded.
    parser.add_argument(flag("--tmux", on_platform(R"(Use the tmux backend for this run instead of the default cmux (the supported way to run zembrel in Ghostty). Same effect as [terminal] backend = "tmux" in ~/.config/zembrel/config.toml, for this invocation only - cmux stays the default when this is omitted.)",
                                                   R"(Use the tmux backend - the default here, so the flag matters only when [terminal] backend in ~/.config/zembrel/config.toml names another backend. The workspace opens in this terminal; detach with Ctrl-b d and run zembrel again to re-attach.)")));
    // The parser itself accepts this together with --tmux; the exclusion named in the text is not
    // expressed in the grammar.
    parser.add_argument(flag("--cmux", on_platform(R"(Use the cmux backend for this run - this is already the default, so this flag only matters when [terminal] backend is set to "tmux" in ~/.config/zembrel/config.toml and you want to override it for this invocation. Mutually exclusive with --tmux.)",
                                                   "Use the cmux backend - cmux is a macOS application; off macOS this build runs its workspaces in tmux.")));
    parser.add_argument(flag("--list-templates", "List available templates, each role's resolved tier, agent and command, and exit."));
    // No default is given, so that the JSON listing can see when to fall back to the user's own
    // file. It treats an empty path the same way.
    parser.add_argument(value("--templates-path", "Read user templates from this file instead of ~/.config/zembrel/templates.toml, for this invocation only. Only meaningful with --list-templates --json - a caller validating a candidate edit before committing it, against a throwaway file rather than the real one."));
    // Deliberately without a default: one filled in here would look like a typed choice and hide
    // the environment variable and the configuration, which rank below this option.
    parser.add_argument(value("--agent", "Coding agent to run in unpinned panes, for this invocation only (overrides ZEMBREL_AGENT and 'agent.default' in config.toml; a template/per-role pin still wins - see --list-agents for what's detected)."));
    parser.add_argument(flag("--list-agents", "Show detected coding agents and the resolved default, and exit."));
    parser.add_argument(value("--ai", "Literal binary to invoke in place of 'claude' in every Claude pane's launch command, for this invocation only - e.g. '--ai claudemax' to try a wrapper/alias without editing templates.toml. Wins over any [agents.claude] command in templates.toml. The template's roles/layout/prompts are unaffected."));
    // The plain and JSON listings are separate functions in listings.cpp; this flag chooses the
    // form, while the two --list flags choose the subject.
    parser.add_argument(flag("--json", "Machine-readable output for --list-templates or --list-agents (one JSON object on stdout, no other output), instead of the human-readable listing. Never fails on an unresolved agent the way the plain listings can - a status query always answers with something. Ignored without one of those two flags."));
    parser.add_argument(flag("--restore", "tmux backend only: list every restorable/running tmux-backed workspace (session, root folder, roles present) - waits briefly for an in-flight autorestore first, same as a normal attach - then prompts which one to attach to. Non-interactive (piped/no tty) just lists them and exits without prompting."));
    parser.add_argument(value("--base-branch", "Branch to reset to between conductor-dispatched tasks (e.g. 'demo', 'develop'). Without this, the reset targets the remote's default branch (usually main). Use when feature branches should fork from and PR into a branch other than the repo's default."));
    parser.add_argument({.names = {"-v", "--verbose"}, .action = Action::store_true, .help = "Enable debug logging."});
    // The text is put together while the parser is built and carried as `const_value`, a constant
    // belonging to the action, since the option takes no value from the command line.
    parser.add_argument({.names = {"--version"},
                         .action = Action::version,
                         .const_value = Value("zembrel " + std::string(platform::VERSION)),
                         .help = "show program's version number and exit"});
}

}  // namespace

// Builds a fresh parser on each call, and takes the working directory and environment as they are
// at that moment. Both must therefore be settled before the call.
Parser build_parser() {
    Parser parser({.prog = "zembrel",
                   .description = on_platform("Build or attach to a terminal development workspace for a folder (cmux by default; pass --tmux, or set 'terminal.backend' in ~/.config/zembrel/config.toml, for the tmux backend).",
                                              "Build or attach to a terminal development workspace for a folder: a tmux session (on zembrel's own tmux server, 'tmux -L zembrel') with one pane per role, each running the coding agent (claude, installed and signed in beforehand). It opens in this terminal; run zembrel again in the folder to re-attach.")});
    // A plain `zembrel` leaves this key without a command name. The nested sets use other keys, so
    // `hub peek` can keep "hub" here and "peek" under `hub_command`.
    argparse::Subparsers& commands = parser.add_subparsers({.dest = "command"});
    // The table drives registration: each row supplies the name and the function that adds its
    // parser, so a new command needs a function in `grammar` and a row that points to it, and this
    // loop stays as it is.
    for (const Subcommand& subcommand : subcommands()) subcommand.grammar(commands, std::string(subcommand.name));
    // The options go on the outer parser after the subcommands are in place. `commands` refers to
    // a part of that parser and is not used after it is returned.
    add_top_level_options(parser);
    return parser;
}

}  // namespace zembrel::cli
