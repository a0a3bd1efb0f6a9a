#include "zembrel/cli/dispatch.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "zembrel/backends/tmux/persist.hpp"
#include "zembrel/cli/command.hpp"
#include "zembrel/handoff/hook.hpp"
#include "zembrel/hooks/guard.hpp"
#include "zembrel/hooks/gui_notify.hpp"
#include "zembrel/hooks/observe.hpp"
#include "zembrel/maintenance/assets_sync.hpp"
#include "zembrel/maintenance/update.hpp"
#include "zembrel/messaging/ask.hpp"
#include "zembrel/messaging/message.hpp"
#include "zembrel/support/argparse.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::cli::dispatch {

namespace {

// The Stop hook reads the environment and standard input, never its command line; only the
// detached clear it starts is told the hook's pid there. A GUI peer, when the agent's host names
// one, hears of every stop and answers the GUI stub backend's.
int run_handoff(const std::vector<std::string>& argv) {
    handoff::HookServices services = handoff::default_hook_services();
    services.clear_after_turn = handoff::clear_after_turn_word(std::vector<std::string>(argv.begin() + 1, argv.end()));
    services.gui_request = [](std::string_view kind, const handoff::Payload& payload) {
        return hooks::gui_notify::request(kind, payload);
    };
    services.gui_notify = [](std::string_view kind, const handoff::Payload& payload) {
        hooks::gui_notify::notify(kind, payload);
    };
    return handoff::main(services);
}

int run_msg(const std::vector<std::string>& argv) { return messaging::msg::main(argv); }
int run_ask(const std::vector<std::string>& argv) { return messaging::ask::main(argv); }

int run_tmux_persist(const std::vector<std::string>& argv) {
    return backends::tmux::persist::main(std::vector<std::string>(argv.begin() + 1, argv.end()));
}

constexpr std::string_view SYNC_ASSETS_ABOUT =
    "Install now what this version of zembrel puts outside its own folder: the slash commands and "
    "hooks of every installed coding agent, the role prompts in ~/.ai/prompts, a copy of the model "
    "manifest, the missing parts of templates.toml, and the tmux plugins. zembrel does this by itself "
    "on the first start of each version and when it finds a newly installed agent; run it when a "
    "hook went missing.";
constexpr std::string_view HANDOFF_ABOUT =
    "The Stop hook zembrel installs into the coding agents: when a workspace pane's turn ends, it "
    "hands the work on to the next role. The agent runs it with the hook's JSON on standard input; "
    "outside a workspace pane it does nothing.";
constexpr std::string_view GUARD_ABOUT =
    "The PreToolUse hook zembrel installs into the coding agents: it refuses the tool uses a "
    "workspace pane's role may not make. The agent runs it with the hook's JSON on standard input; "
    "outside a workspace pane it allows everything.";
constexpr std::string_view OBSERVE_ABOUT =
    "The observation hook zembrel installs into Claude Code: it journals a workspace pane's turn "
    "events and records its turn state. The agent runs it with the hook's JSON on standard input; "
    "outside a workspace pane it does nothing.";
constexpr std::string_view UPDATE_ABOUT =
    "Install the latest published zembrel with 'npm install -g @kestrune/zembrel@latest'; its next "
    "start syncs the commands, prompts and hooks. A copy built from a clone of the repository is "
    "not touched: it says how to update the clone (git pull, then scripts/run).";

// The hooks read their input, never their words: a refused option would end a hook with a status
// the agent reads as "go on" (the guard then guarding nothing) or, at 2, as "block". They answer
// only -h/--help, and ignore every other word as they always did.
constexpr bool HOOK_REFUSES_OPTIONS = false;

// A command without a grammar of its own answers -h/--help and, unless it is a hook, refuses
// options before it acts; words that are not options stay ignored. Nothing is built when there
// are no words, so a hook started as the agents start it pays nothing for this.
void check_words(const Command& command, const std::vector<std::string>& words) {
    if (words.empty() || command.about.empty()) return;
    const auto parser = [&] {
        return argparse::Parser({.prog = std::string(command.program), .description = std::string(command.about)});
    };
    if (!command.refuses_options) {
        const bool help = std::any_of(words.begin(), words.end(), [](const std::string& word) { return word == "-h" || word == "--help"; });
        if (!help) return;
        std::fputs(parser().format_help().c_str(), stdout);
        throw ExitRequest{0};
    }
    const argparse::Parser grammar = parser();
    const argparse::ParseResult parsed = grammar.parse_known_args(words);
    std::vector<std::string> options;
    for (const std::string& word : parsed.extras) {
        if (word.size() > 1 && word.front() == '-') options.push_back(word);
    }
    if (options.empty()) return;
    const std::string text = grammar.format_usage() + std::string(command.program) +
                             ": error: unrecognized arguments: " + strings::join(options, " ") + "\n";
    std::fputs(text.c_str(), stderr);
    throw ExitRequest{2};
}

}  // namespace

const std::vector<Command>& commands() {
    // Built on first use, never at start-up: a hook process pays only for its own command.
    static const std::vector<Command> table{
        {"zembrel", "zembrel", &cli::main},
        {"sync-assets", "zembrel-sync-assets", &maintenance::assets_sync::main, SYNC_ASSETS_ABOUT},
        {"handoff", "zembrel-handoff", &run_handoff, HANDOFF_ABOUT, HOOK_REFUSES_OPTIONS},
        {"guard", "zembrel-guard", &hooks::guard::main, GUARD_ABOUT, HOOK_REFUSES_OPTIONS},
        {"observe", "zembrel-observe", &hooks::observe::main, OBSERVE_ABOUT, HOOK_REFUSES_OPTIONS},
        {"msg", "zembrel-msg", &run_msg},
        {"ask", "zembrel-ask", &run_ask},
        {"update", "zembrel-update", &maintenance::update::main, UPDATE_ABOUT},
        {"tmux-persist", "zembrel-tmux-persist", &run_tmux_persist},
    };
    return table;
}

namespace {

constexpr std::string_view EXECUTABLE_NAME = "zembrel-exec";

// The token of a launcher's file name, null for any other name.
const char* token_of_name(std::string_view name) {
    for (const Command& command : commands()) {
        if (command.program == name) return command.token.data();
    }
    return nullptr;
}

}  // namespace

const char* launcher_token(const char* argv0) {
    const char* const main_token = commands().front().token.data();
    if (argv0 == nullptr) return nullptr;
    std::string name = paths::basename(argv0);
    if (name == EXECUTABLE_NAME) return nullptr;
    if (const char* token = token_of_name(name)) return token;

    // A bare name was found on PATH, as the shell that started it did.
    const std::optional<std::string> found = process::which(argv0);
    if (!found) return main_token;
    std::string path = *found;
    char target[PATH_MAX];
    for (int hops = 0; hops < 40; ++hops) {
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        const std::string_view link(target, static_cast<std::size_t>(n));
        name = paths::basename(link);
        if (name == EXECUTABLE_NAME) return nullptr;
        if (const char* token = token_of_name(name)) return token;
        if (link.front() == '/') {
            path = link;
        } else {
            // A relative target lies beside the link.
            const std::size_t slash = path.rfind('/');
            path.erase(slash == std::string::npos ? 0 : slash + 1);
            path += link;
        }
    }
    return main_token;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("error: zembrel: missing dispatch token\n", stderr);
        return 1;
    }
    const std::string_view token = argv[1];
    for (const Command& command : commands()) {
        if (command.token != token) continue;
        std::vector<std::string> args{std::string(command.program)};
        args.insert(args.end(), argv + 2, argv + argc);
        check_words(command, std::vector<std::string>(args.begin() + 1, args.end()));
        return command.run(args);
    }
    const std::string line = "error: zembrel: unknown dispatch token " + pyfmt::repr(token) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
}

}  // namespace zembrel::cli::dispatch
