// fake_agent: the stand-in for the coding-agent programs `claude`, `codex` and `cursor-agent`,
// which tests run in real tmux panes. It answers as the program it is started as (the build links
// those three names to it); started as fake_agent it answers as $FAKE_AGENT_AS (default claude).
//
// What it does as each program
//   claude        takes the flags the tool passes (--model, --effort, --permission-mode,
//                 --setting-sources, --strict-mcp-config, --settings, --plugin-dir, --tools=,
//                 --autocompact, --append-system-prompt-file, --name, -p, --session-id, --resume,
//                 --output-format, --verbose, --mcp-config, --version); an unknown flag is an
//                 error, as with the real program. Ready glyph "❯". Hooks come from the
//                 --settings document (a path, or JSON text) and, as --setting-sources allows
//                 (default user,project,local), $CLAUDE_CONFIG_DIR/settings.json (else
//                 ~/.claude/settings.json), ./.claude/settings.json, ./.claude/settings.local.json.
//                 Transcript: $CLAUDE_CONFIG_DIR (else ~/.claude)/projects/<cwd with every
//                 non-alphanumeric as "-">/<session id>.jsonl; per turn a user line and two
//                 assistant lines of one message.id carrying model and usage (the second with the
//                 final counts). -p runs one turn and prints stream-json (system init, assistant,
//                 result) with --output-format stream-json --verbose, only the result object with
//                 json, only the reply with text.
//   codex         --model/-m, -c key=value, --sandbox/-s, --ask-for-approval/-a, --version,
//                 `codex debug models` (prints {"models": [{"slug": ...}]}). Ready glyph "›".
//                 Hooks: $CODEX_HOME (else ~/.codex)/hooks.json, only entries whose trust key
//                 stands in config.toml's [hooks.state]; `codex` started without arguments offers
//                 "1. Trust all and continue", which records the keys.
//   cursor-agent  --model/-m, --force/-f, --list-models (one model per line), --version.
//                 Ready glyph "→". Hooks: ~/.cursor/hooks.json (stop, preToolUse,
//                 beforeSubmitPrompt, sessionStart, sessionEnd); a denial is exit status 2.
//
// The screen (alternate screen, raw mode, bracketed paste on): a title line, the last turn's
// output, a busy line ("(12s · esc to interrupt)" while a turn runs, "(running Stop hook · 12s ·
// esc to interrupt)" while claude runs the turn's Stop hooks, as Claude Code does; its seconds counted as the
// real programs count them), then the input, which starts with the ready glyph and stays on
// screen while a turn runs (as in the real programs), then a footer. claude puts the interrupt
// hint into its footer, the status line under the box, instead, as Claude Code 2.1.348 does
// ("✻ Working… (12s)" above the box, "⏵⏵ auto mode on · esc to interrupt" under it), cut to the
// pane's width: "esc to…" in a narrow pane, left out below 23 columns. A submitted prompt is never echoed
// verbatim, so "the text left the screen" means it was taken.
//   claude draws the input as Claude Code 2.1.348 draws its input box at the pane's size: between
//   two rules of "─" as wide as the pane; the text wrapped by the program itself at the pane's
//   width less 4 (between words; a longer word broken at the row's end), its first row behind
//   "❯ ", the others behind two blanks; at most max(3, rows / 2 - 5) text rows. A longer text
//   shows its last rows only, under a top rule "─── ↑ N more ───…", and the glyph's row is off
//   the screen. A paste of more than 800 characters or of three line breaks or more shows as
//   "[Pasted text #N +M lines]" (N counted through the session; "+1 line" for one line break,
//   nothing for none), which Backspace takes whole and Enter sends as the pasted text wrapped as
//   Claude Code 2.1.348 wraps it for its prompt hook and model: "\n\n<pasted_content id=\"709b\">\n"
//   + text + "\n</pasted_content id=\"709b\">\n" (a new id of four hexadecimal digits each paste).
//   codex and cursor-agent draw the glyph's line and the input's further lines as typed, between
//   two short rules.
//
// Keys: Enter submits (while a turn runs the prompt is queued; claude runs a queued prompt's
// UserPromptSubmit hooks half a second after the Enter, as Claude Code 2.1.348 does, beside the
// running turn, and not again when its turn starts); a bracketed paste is one input,
// line breaks included; Ctrl-J inserts a line break; Escape interrupts a running turn (no Stop
// hook; the screen shows "Interrupted by user"), aborts claude's running Stop hooks (the hook's
// process group killed, the rest not run; "Interrupted · What should Claude do instead?"), or
// clears the input when idle; Backspace; Ctrl-U
// clears the input; Ctrl-C clears the input or interrupts, and at the prompt exits when pressed
// again within a second, even after a press that cleared a text, and before the input line is
// first drawn exits at once (as Claude Code does); Ctrl-D exits on an empty prompt. Text typed or
// pasted before the input line is first drawn is kept and shows there once it is (as in Claude
// Code, which reads what reached its terminal meanwhile).
//
// Slash commands: /exit or /quit runs the SessionEnd hooks (reason "prompt_input_exit") and returns
// to the shell; /new or /clear starts a new session (SessionEnd "clear", new session id and
// transcript, SessionStart "clear"); /model <id> switches the model. Anything else (a role prefix
// such as "/reviewer " included) is an ordinary prompt.
//
// A turn: UserPromptSubmit hooks with {"prompt"} (a refusal ends the turn; for a queued claude
// prompt they ran when it was queued, and a refusal dropped it), busy for
// FAKE_AGENT_BUSY_SECONDS while the prompt's steps run, then markers and transcript lines, then
// the Stop hooks with {"stop_hook_active"}. A Stop hook answering {"decision": "block", "reason"}
// makes the fake go on with the reason as its next prompt (at most FAKE_AGENT_MAX_STOP_BLOCKS
// times, default 3). Every hook runs as /bin/sh -c <command> in the working directory with the
// hook JSON on standard input: session_id, transcript_path, cwd, hook_event_name,
// permission_mode (claude), model (codex); cursor sends conversation_id, generation_id,
// hook_event_name, workspace_roots.
//
// The prompt's command language: every "FAKE:" that starts a line or follows white space, to the
// end of its line; "\n" in an argument is a line break, "\\" a backslash.
//   FAKE: done <text>        write $ZEMBREL_MARKER_DIR/<role>.done holding <text> (the role is
//                            $ZEMBREL_ROLE, else the tail of --name), atomically, at turn end
//   FAKE: blocked <text>     the same for <role>.blocked
//   FAKE: say <text>         the reply shown, written to the transcript and printed by -p
//   FAKE: busy <seconds>     this turn's length
//   FAKE: hang               the turn runs until Escape
//   FAKE: limit [<reset>]    the turn ends in the agent's usage-limit banner (claude: "You've hit
//                            your limit · resets <reset>", default "3pm (UTC)"; codex: "...usage
//                            limit... try again at <reset>."); StopFailure hooks, no Stop hooks
//   FAKE: tokens <in> <out> [<cache_read> [<cache_write>]]   the turn's usage counts (default:
//                            prompt bytes in, reply bytes out)
//   FAKE: sh <command>       run /bin/sh -c <command> during the turn, like the agent's shell tool
//   FAKE: write <path> <text>  the agent's file-write tool (Write; codex apply_patch) after the
//                            PreToolUse hooks matching it; a denial is shown and nothing written
//   FAKE: exit               leave after this turn, as /exit
//
// Environment controls
//   FAKE_AGENT_LOG           file to append the fake's events to, one JSON object per line with
//                            "event", "agent", "role", "pid", "ts": start (argv, every ZEMBREL_*,
//                            CLAUDE_* and CODEX_* variable, cwd, session_id, hooks), ready,
//                            submit (text), queued, enter-ignored, paste-lost, hook (command, input, status,
//                            stdout, stderr), shell, write, write-denied, marker, limit,
//                            turn-end, interrupt, stop-blocked, prompt-blocked, model,
//                            new-session, trust, exit, abandon, usage-error
//   FAKE_AGENT_MODE          normal | never-ready (the input line never appears) | ignore-enter
//                            (Enter never submits); FAKE_AGENT_MODE_<role> wins for that role
//   FAKE_AGENT_BUSY_SECONDS  length of a turn (default 0.3)
//   FAKE_AGENT_READY_DELAY   seconds before the input line first appears (default 0);
//                            FAKE_AGENT_READY_DELAY_<role> wins for that role
//   FAKE_AGENT_IGNORE_ENTERS the first N Enters on a non-empty input do nothing (logged as
//                            enter-ignored); FAKE_AGENT_IGNORE_ENTERS_<role> wins for that role
//   FAKE_AGENT_LOSE_PASTES   the first N bracketed pastes are lost, never drawn (logged as
//                            paste-lost), as a paste that reached an agent busy starting a new
//                            session on a loaded machine; FAKE_AGENT_LOSE_PASTES_<role> wins
//   FAKE_AGENT_INTERRUPT_RESTORES "1": an interrupted turn puts its prompt back into the empty
//                            input, as Claude Code does
//   FAKE_AGENT_SCRIPT        commands in the language above run with every prompt (before the
//                            prompt's own); FAKE_AGENT_SCRIPT_<role> wins for that role
//   FAKE_AGENT_HOOK_TIMEOUT  seconds a hook may run (default 60; a hook's own "timeout" wins)
//   FAKE_AGENT_MODEL         the model when no --model is given
//   FAKE_AGENT_MODELS        comma-separated catalogue for `codex debug models` / --list-models
//   FAKE_AGENT_AS            the program to answer as when started under another name
//   FAKE_AGENT_TRAP_TERM     "1": ignores SIGTERM in -p mode (set before the start is logged) (a worker that will not stop)
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "fake_agent/agent.hpp"
#include "fake_agent/event_log.hpp"
#include "fake_agent/hooks.hpp"
#include "fake_agent/options.hpp"
#include "fake_agent/session.hpp"
#include "fake_agent/settings.hpp"
#include "fake_agent/terminal.hpp"
#include "fake_agent/transcript.hpp"

extern char** environ;

namespace fake_agent {
namespace {

using Json = nlohmann::ordered_json;

volatile std::sig_atomic_t g_resized = 0;
volatile std::sig_atomic_t g_terminated = 0;

void on_resize(int) { g_resized = 1; }
void on_terminate(int) { g_terminated = 1; }

void install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll() must wake up
    ::sigaction(signal, &action, nullptr);
}

// The variables the tool hands to the agent programs.
Json agent_environment() {
    Json env = Json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = text.substr(0, eq);
        if (name.rfind("ZEMBREL_", 0) == 0 || name.rfind("CLAUDE_", 0) == 0 || name.rfind("CODEX_", 0) == 0) {
            env[name] = text.substr(eq + 1);
        }
    }
    return env;
}

bool is_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (c == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string version_text(AgentKind kind) {
    switch (kind) {
        case AgentKind::claude: return "0.0.0-fake (Claude Code)";
        case AgentKind::codex: return "codex-cli 0.0.0-fake";
        case AgentKind::cursor: return "0.0.0-fake";
    }
    return "";
}

void print_models(AgentKind kind, const Settings& settings) {
    if (kind == AgentKind::codex) {
        Json models = Json::array();
        for (const auto& slug : settings.models) models.push_back(Json{{"slug", slug}, {"display_name", slug}});
        std::cout << dump(Json{{"models", models}}) << "\n";
        return;
    }
    for (const auto& model : settings.models) std::cout << model << "\n";
}

// The session id a claude run works in; throws UsageError where the real program refuses.
std::string claude_session(const Options& options, const std::string& cwd) {
    if (options.resume) {
        if (!Transcript(transcript_path(cwd, *options.resume), *options.resume, cwd).exists()) {
            throw UsageError("No conversation found with session ID: " + *options.resume);
        }
        return *options.resume;
    }
    if (options.session_id) {
        if (!is_uuid(*options.session_id)) throw UsageError("Error: Invalid session ID. Must be a valid UUID.");
        if (Transcript(transcript_path(cwd, *options.session_id), *options.session_id, cwd).exists()) {
            throw UsageError("Error: Session ID " + *options.session_id + " is already in use.");
        }
        return *options.session_id;
    }
    return new_uuid();
}

int run_headless(Session& session) {
    while (!session.finished()) {
        const int ms = session.wait_ms();
        ::poll(nullptr, 0, ms < 0 ? 1000 : ms);
        session.tick();
    }
    return 0;
}

int run_interactive(Session& session) {
    RawTerminal terminal(STDIN_FILENO, STDOUT_FILENO);
    install(SIGWINCH, on_resize);
    install(SIGHUP, on_terminate);
    install(SIGTERM, on_terminate);
    KeyDecoder decoder;
    // A lone ESC is the Escape key once nothing follows it for this long.
    constexpr int kEscapeDelayMs = 30;
    while (!session.finished()) {
        if (session.take_dirty() || g_resized) {
            g_resized = 0;
            const TerminalSize size = terminal.size();
            terminal.paint(session.screen(size), size);
        }
        int ms = session.wait_ms();
        if (decoder.escape_pending()) ms = ms < 0 ? kEscapeDelayMs : std::min(ms, kEscapeDelayMs);
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, ms);
        if (g_terminated) {
            session.abandon("signal");
            break;
        }
        if (ready > 0 && (in.revents & POLLIN) != 0) {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0 && errno != EINTR && errno != EAGAIN) {
                session.abandon("terminal closed");
                break;
            }
            if (n > 0) {
                for (const auto& key : decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) session.on_key(key);
            }
        } else if (ready > 0) {
            session.abandon("terminal closed");
            break;
        } else if (ready == 0) {
            for (const auto& key : decoder.flush()) session.on_key(key);
        }
        session.tick();
    }
    return 0;
}

int run(int argc, char** argv) {
    // A program that traps SIGTERM, for the stop that must give up on it; set before anything is
    // logged, so a test that saw the start knows the trap is in place.
    const char* trap = std::getenv("FAKE_AGENT_TRAP_TERM");
    if (trap != nullptr && std::string_view(trap) == "1") ::signal(SIGTERM, SIG_IGN);
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    const char* as = std::getenv("FAKE_AGENT_AS");
    const AgentKind kind = kind_from_program(program, as == nullptr ? "" : as);
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::error_code ignored;
    const std::string cwd = std::filesystem::current_path(ignored).string();

    Options options;
    std::string usage_error;
    try {
        options = parse_options(kind, args);
    } catch (const UsageError& e) {
        usage_error = e.what();
    }
    const std::string role = pane_role(options.name);
    const Settings settings = read_settings(kind, role);
    const EventLog log(settings.log_path, std::string(program_name(kind)), role);
    Json start{{"argv", std::vector<std::string>(argv, argv + argc)}, {"env", agent_environment()}, {"cwd", cwd}};
    if (!usage_error.empty()) {
        log.write("start", start);
        log.write("usage-error", {{"error", usage_error}});
        std::cerr << usage_error << "\n";
        return 1;
    }
    switch (options.action) {
        case Action::version:
            log.write("start", start);
            std::cout << version_text(kind) << "\n";
            return 0;
        case Action::list_models:
            log.write("start", start);
            print_models(kind, settings);
            return 0;
        case Action::print:
        case Action::interactive: break;
    }

    Setup setup{.kind = kind, .options = options, .settings = settings, .cwd = cwd, .session_id = {}, .hooks = {}};
    try {
        if (options.action == Action::print) {
            if (!options.prompt || options.prompt->empty()) {
                throw UsageError("Error: Input must be provided either through stdin or as a prompt argument when using --print");
            }
            if (options.output_format == "stream-json" && !options.verbose) {
                throw UsageError("Error: When using --print, --output-format=stream-json requires --verbose");
            }
        } else if (!::isatty(STDIN_FILENO)) {
            throw UsageError("Error: Raw mode is not supported on the current process.stdin");
        }
        setup.session_id = kind == AgentKind::claude ? claude_session(options, cwd) : new_uuid();
        setup.hooks = load_hooks(kind, options, cwd);
    } catch (const UsageError& e) {
        log.write("start", start);
        log.write("usage-error", {{"error", e.what()}});
        std::cerr << e.what() << "\n";
        return 1;
    }
    setup.offer_trust = kind == AgentKind::codex && args.empty();
    start["session_id"] = setup.session_id;
    if (kind == AgentKind::claude) start["transcript_path"] = transcript_path(cwd, setup.session_id);
    Json hooks = Json::object();
    for (const auto& [event, list] : setup.hooks.table) {
        for (const auto& hook : list) hooks[event].push_back(hook.command);
    }
    start["hooks"] = hooks;
    start["hook_problems"] = setup.hooks.problems;
    start["untrusted_hooks"] = setup.hooks.untrusted_keys;
    start["system_prompt_file"] = options.system_prompt_file ? Json(*options.system_prompt_file) : Json(nullptr);
    log.write("start", start);

    if (options.action == Action::print) {
        const std::string format = options.output_format.value_or("text");
        StreamSink sink = [format](const Json& event) {
            const bool last = event.value("type", "") == "result";
            if (format == "stream-json") {
                std::cout << dump(event) << "\n" << std::flush;
            } else if (last) {
                std::cout << (format == "json" ? dump(event) : event.value("result", "")) << "\n" << std::flush;
            }
        };
        Session session(std::move(setup), log, sink);
        return run_headless(session);
    }
    Session session(std::move(setup), log, nullptr);
    return run_interactive(session);
}

}  // namespace
}  // namespace fake_agent

int main(int argc, char** argv) {
    try {
        return fake_agent::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "fake_agent: " << e.what() << "\n";
        return 1;
    }
}
