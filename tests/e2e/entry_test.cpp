// The executable's entry and the main command's command line, run through the built launchers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override { sandbox.install_zembrel(); }
    Sandbox sandbox;
};

TEST_F(EntryTest, AMissingOrUnknownTokenIsRefusedOnOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases{
        {{}, "error: zembrel: missing dispatch token\n"},
        {{"Handoff"}, "error: zembrel: unknown dispatch token 'Handoff'\n"},
        {{"zembrel-handoff", "x"}, "error: zembrel: unknown dispatch token 'zembrel-handoff'\n"},
        {{"--help"}, "error: zembrel: unknown dispatch token '--help'\n"},
        {{""}, "error: zembrel: unknown dispatch token ''\n"},
        {{"a\nb"}, "error: zembrel: unknown dispatch token 'a\\nb'\n"},
        {{"it's"}, "error: zembrel: unknown dispatch token \"it's\"\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = sandbox.run_exe(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(EntryTest, EachLauncherRunsItsCommand) {
    // The asset sync runs (its arguments ignored) and reports; the update of this copy, built
    // in a clone, says how the clone is updated and leaves npm alone (a stand-in here: never the
    // machine's own npm; an installed copy's update is in asset_sync_test). tmux-persist checks its
    // usage, and the hooks (Stop, guard, observation) let the agent go on silently without hook
    // input.
    const RunResult sync = run_program({"zembrel-sync-assets", "ignored"});
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_THAT(sync.err, StartsWith("Synced 0 command(s) across 0 dir(s) (), 0 hook file(s) touched, "));
    sandbox.install_fake("npm");
    const std::string clone = fs::canonical(ZEMBREL_SOURCE_DIR).string();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"zembrel-update", "ignored"}, std::vector<std::string>{"zembrel", "update"}}) {
        const RunResult update = run_program(command);
        EXPECT_EQ(update.status, 1) << update.err;
        EXPECT_THAT(update.err, HasSubstr("This zembrel was built from the clone in " + clone +
                                          ", which npm did not install, so there is nothing for npm to update. Update "
                                          "the clone with 'git -C " + clone + " pull', then build it with '" + clone +
                                          "/scripts/run --version'. Then run 'zembrel-sync-assets' to install the role "
                                          "prompts and commands of the pull.\n"));
        EXPECT_THAT(update.err, Not(HasSubstr("up to date")));
    }
    EXPECT_THAT(sandbox.fake_records("npm"), IsEmpty());
    // The messaging helpers refuse to run outside a workspace pane.
    for (const std::string token : {"msg", "ask"}) {
        const RunResult r = run_program({"zembrel-" + token, "reviewer", "hello"});
        EXPECT_EQ(r.status, 1) << token;
        EXPECT_EQ(r.err, "zembrel-" + token + ": not running inside a zembrel pane (ZEMBREL_ROLE/ZEMBREL_ROOT unset)\n");
    }
    // The Stop hook outside a workspace (no role in the environment) does nothing and fails open.
    const RunResult handoff = run_program({"zembrel-handoff", "ignored"}, "{\"session_id\": \"s\"}");
    EXPECT_EQ(handoff.status, 0) << handoff.err;
    EXPECT_EQ(handoff.out + handoff.err, "");
    const RunResult persist = run_program({"zembrel-tmux-persist"});
    EXPECT_EQ(persist.status, 2) << persist.err;
    EXPECT_EQ(persist.err, "usage: zembrel-tmux-persist {dump|rehydrate}\n");
    for (const std::string hook : {"zembrel-guard", "zembrel-observe"}) {
        const RunResult r = run_program({hook, "ignored"});
        EXPECT_EQ(r.status, 0) << hook << r.err;
        EXPECT_EQ(r.out + r.err, "") << hook;
    }
}

// A second name for the executable's file elsewhere: a hard link where the file system allows one,
// else a copy (the executable is self-contained either way).
void second_name(const fs::path& name) {
    const fs::path executable = fs::canonical(fs::path(ZEMBREL_BIN_DIR) / "zembrel-exec");
    std::error_code ec;
    fs::create_hard_link(executable, name, ec);
    if (ec) fs::copy_file(executable, name);
}

TEST_F(EntryTest, EveryLauncherAnswersHelpAndRefusesUnknownOptionsBeforeItActs) {
    // Whatever a launcher would do (a global npm install, a rewrite of the agents' settings, a
    // hook reading its input) happens neither for --help nor for an option it does not know. The
    // hooks alone go on past an unknown word, as the agents run them: a refusal would end the
    // guard with a status that lets the tool use through.
    sandbox.install_fake("npm");
    sandbox.install_fake("claude");
    enum class Bogus { refused_by_its_parser, refused, ignored };
    struct Case {
        std::string program;
        Bogus bogus;
    };
    const std::vector<Case> cases{
        {"zembrel", Bogus::refused_by_its_parser},    {"zembrel-sync-assets", Bogus::refused},
        {"zembrel-update", Bogus::refused},           {"zembrel-handoff", Bogus::ignored},
        {"zembrel-guard", Bogus::ignored},            {"zembrel-observe", Bogus::ignored},
        {"zembrel-msg", Bogus::refused_by_its_parser}, {"zembrel-ask", Bogus::refused_by_its_parser},
        {"zembrel-tmux-persist", Bogus::refused_by_its_parser},
    };
    for (const Case& c : cases) {
        const RunResult help = run_program({c.program, "--help"}, "{\"session_id\": \"s\"}");
        EXPECT_EQ(help.status, 0) << c.program << help.err;
        EXPECT_THAT(help.out, StartsWith("usage: " + c.program)) << c.program;
        EXPECT_EQ(help.err, "") << c.program;

        const RunResult bogus = run_program({c.program, "--bogus"}, "{\"session_id\": \"s\"}");
        EXPECT_EQ(bogus.out, "") << c.program;
        if (c.bogus == Bogus::ignored) {
            EXPECT_EQ(bogus.status, 0) << c.program;
            EXPECT_EQ(bogus.err, "") << c.program;
            continue;
        }
        EXPECT_EQ(bogus.status, 2) << c.program;
        EXPECT_THAT(bogus.err, StartsWith("usage: " + c.program)) << c.program;
        if (c.bogus == Bogus::refused) {
            EXPECT_EQ(bogus.err, "usage: " + c.program + " [-h]\n" + c.program + ": error: unrecognized arguments: --bogus\n")
                << c.program;
        }
    }
    EXPECT_THAT(sandbox.fake_records("npm"), IsEmpty());
    EXPECT_FALSE(fs::exists(sandbox.home() / ".claude/settings.json"));
    EXPECT_FALSE(fs::exists(sandbox.home() / ".config/zembrel"));
}

TEST_F(EntryTest, TheLaunchersAreTheExecutableUnderTheNamesOfTheirCommands) {
    // Each launcher is a link to the executable, which takes its token from that name; a link of
    // the user's own, started by a path or found on PATH, runs the command of the launcher it
    // leads to.
    EXPECT_EQ(fs::read_symlink(fs::path(ZEMBREL_BIN_DIR) / "zembrel-msg"), "zembrel-exec");
    const fs::path mine = sandbox.root() / "mine";
    fs::create_directories(mine);
    fs::create_symlink(sandbox.bin_dir() / "zembrel-msg", mine / "say");
    fs::create_symlink("say", mine / "say-again");  // a relative link to a link
    for (const std::string& name : {(mine / "say").string(), (mine / "say-again").string()}) {
        const RunResult r = run_program({name, "reviewer", "hello"});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "zembrel-msg: not running inside a zembrel pane (ZEMBREL_ROLE/ZEMBREL_ROOT unset)\n") << name;
    }
    sandbox.install_program("my-persist", sandbox.bin_dir() / "zembrel-tmux-persist");
    const RunResult persist = run_program({"my-persist"});
    EXPECT_EQ(persist.status, 2) << persist.err;
    EXPECT_EQ(persist.err, "usage: zembrel-tmux-persist {dump|rehydrate}\n");

    // A launcher's file under its own name elsewhere needs nothing beside it.
    second_name(mine / "zembrel-tmux-persist");
    const RunResult lone = run_program({(mine / "zembrel-tmux-persist").string()});
    EXPECT_EQ(lone.err, "usage: zembrel-tmux-persist {dump|rehydrate}\n");
    // A name that leads to no launcher name is the main command's ...
    second_name(mine / "zz");
    const RunResult main_command = run_program({(mine / "zz").string(), "--help"});
    EXPECT_EQ(main_command.status, 0) << main_command.err;
    EXPECT_THAT(main_command.out, StartsWith("usage: "));
    // ... and one that leads to the executable's own name takes its token as the first argument.
    fs::create_symlink(fs::path(ZEMBREL_BIN_DIR) / "zembrel-exec", mine / "zx");
    const RunResult explicit_token = run_program({(mine / "zx").string(), "tmux-persist"});
    EXPECT_EQ(explicit_token.err, "usage: zembrel-tmux-persist {dump|rehydrate}\n");
    EXPECT_EQ(run_program({(mine / "zx").string(), "--help"}).err, "error: zembrel: unknown dispatch token '--help'\n");
}

TEST_F(EntryTest, UsageErrorsComeFromTheLevelConcerned) {
    struct Case {
        std::vector<std::string> args;
        std::string usage;
        std::string last_line;
    };
    const std::vector<Case> cases{
        {{"--max-items", "x"}, "usage: zembrel ", "zembrel: error: argument --max-items: invalid int value: 'x'\n"},
        {{"defer", "--role", "chief"}, "usage: zembrel defer ",
         "zembrel defer: error: the following arguments are required: --kind, --summary, --pointer\n"},
        {{"--list"}, "usage: zembrel ",
         "zembrel: error: ambiguous option: --list could match --list-templates, --list-agents\n"},
        {{"status", "--hub"}, "usage: zembrel ", "zembrel: error: unrecognized arguments: --hub\n"},
        {{"cancel", "chief", "stop", "now"}, "usage: zembrel ", "zembrel: error: unrecognized arguments: now\n"},
        {{"pause", "boss"}, "usage: zembrel pause ",
         "zembrel pause: error: argument role: invalid choice: 'boss' (choose from 'analyst', 'chief', "
         "'conductor', 'implementer', 'planner', 'principal', 'researcher', 'reviewer')\n"},
        {{"hub", "peek", "researcher", "-f=x"}, "usage: zembrel hub peek ",
         "zembrel hub peek: error: argument -f/--follow: ignored explicit argument 'x'\n"},
        // What the terminal would have taken for a title change and a carriage return is shown.
        {{"cancel", "chief", "stop", "\x1b]0;owned\x07\r"}, "usage: zembrel ",
         "zembrel: error: unrecognized arguments: \\x1b]0;owned\\x07\\r\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{"zembrel"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv);
        EXPECT_EQ(r.status, 2) << c.last_line;
        EXPECT_THAT(r.err, StartsWith(c.usage));
        const std::size_t start = r.err.rfind('\n', r.err.size() - 2) + 1;
        EXPECT_EQ(r.err.substr(start), c.last_line);
        EXPECT_EQ(r.out, "");
    }
}

// A candidate templates file is read as the user names it: a regular file, the pipe of a shell's
// process substitution, a named fifo (an older shape upgraded without writing anything back). A
// folder is refused, saying so.
TEST_F(EntryTest, TheTemplatesFileTheUserNamesIsReadAsGiven) {
    const std::string candidate = sandbox
                                      .write_file("candidate.toml", "[templates.pair]\nlayout = \"default_main_left_grid_right\"\n"
                                                                    "roles = [\"implementer\"]\nentry_role = \"implementer\"\n")
                                      .string();
    const std::string older = "[templates.old]\nlayout = \"default_main_left_grid_right\"\n"
                              "panes = [{ role = \"researcher\", command = \"r\" }]\n";
    const std::string old_shape = sandbox.write_file("old.toml", older).string();
    const std::string fifo = (sandbox.root() / "candidate.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string listing = "zembrel --list-templates --json --templates-path ";
    struct Case {
        std::string shell;
        std::string listed;
    };
    const std::vector<Case> cases{
        {listing + shlex::quote(candidate), "{\"name\": \"pair\""},
        {listing + "<(cat " + shlex::quote(candidate) + ")", "{\"name\": \"pair\""},
        // Bounded, so a listing that never opens the fifo leaves no writer behind.
        {"timeout 60 cat " + shlex::quote(candidate) + " >" + shlex::quote(fifo) + " 2>/dev/null & " + listing +
             shlex::quote(fifo),
         "{\"name\": \"pair\""},
        {listing + "<(cat " + shlex::quote(old_shape) + ")", "{\"name\": \"old\""},
    };
    for (const Case& c : cases) {
        const RunResult r = run_program({"bash", "-c", c.shell});
        EXPECT_EQ(r.status, 0) << c.shell << "\n" << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.listed)) << c.shell;
        EXPECT_THAT(r.out, HasSubstr("{\"name\": \"default\"")) << c.shell;
    }
    EXPECT_EQ(sandbox.read_file("old.toml"), older);
    const std::string folder = sandbox.root().string();
    const RunResult refused = run_program({"zembrel", "--list-templates", "--json", "--templates-path", folder});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("--templates-path: Cannot read '" + folder + "': it is a directory, not a file"));
    EXPECT_EQ(refused.out, "");
}

TEST_F(EntryTest, TheWatchdogRefusesAFolderThatIsNotThereOrWhosePathHoldsControlCharacters) {
    const std::string gone = (sandbox.root() / "gone").string();
    const std::vector<std::pair<std::string, std::string>> cases{
        {gone, "ERROR   zembrel.cli: Cannot watch '" + gone +
                   "': no such directory (run the watchdog in the workspace folder, or name it with --root)\n"},
        {gone + "\x1b[2J\r", "ERROR   zembrel.cli: Refusing to watch '" + gone +
                                  "\\x1b[2J\\r': the folder's path holds control characters. Rename the folder "
                                  "and run zembrel there again.\n"},
    };
    for (const auto& [root, message] : cases) {
        const RunResult r = run_program({"zembrel", "watchdog", "--tmux", "--root", root});
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_THAT(r.err, HasSubstr(message));
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(sandbox.state_home() / "projects"));
}

TEST_F(EntryTest, AUniquePrefixNamesItsOption) {
    // --eag is --eager; with a listing the run ends before any workspace is built.
    const RunResult eager = run_program({"zembrel", "--eag", "--list-agents", "--json"});
    EXPECT_EQ(eager.status, 0) << eager.err;
    EXPECT_THAT(eager.out, StartsWith("{\"default\": "));
}

TEST_F(EntryTest, HelpAtEveryLevelEndsWithStatusZero) {
    const std::vector<std::vector<std::string>> levels{
        {},           {"update"},        {"doctor"},     {"uninstall"}, {"config"},   {"config", "set"},
        {"reset"},    {"gc"},            {"watchdog"},   {"defer"},     {"defer-resolve"}, {"pause"},
        {"cancel"},   {"unpause"},       {"deferrals"},  {"journal"},   {"status"},   {"memory"},
        {"mcp"},      {"hub"},           {"hub", "status"}, {"hub", "peek"}, {"hub", "watch"},
        {"hub", "statusline"},
    };
    for (const auto& level : levels) {
        std::vector<std::string> argv{"zembrel"};
        argv.insert(argv.end(), level.begin(), level.end());
        std::string prog = "zembrel";
        for (const std::string& word : level) prog += " " + word;
        argv.push_back("-h");
        const RunResult r = run_program(argv);
        EXPECT_EQ(r.status, 0) << prog << r.err;
        EXPECT_THAT(r.out, StartsWith("usage: " + prog + " ")) << prog;
        EXPECT_THAT(r.out, HasSubstr("show this help message and exit")) << prog;
        EXPECT_EQ(r.err, "") << prog;
    }
}

TEST_F(EntryTest, HelpShowsComputedDefaultsAndHidesHiddenOptions) {
    const RunResult top = run_program({"zembrel", "--help"});
    EXPECT_THAT(top.out, HasSubstr("(default: 20)"));
    EXPECT_THAT(top.out, HasSubstr("{update,doctor,uninstall,config,reset,gc,watchdog,defer,defer-resolve,"
                                   "pause,cancel,unpause,deferrals,journal,status,memory,mcp,hub}"));
    const RunResult watchdog = run_program({"zembrel", "watchdog", "-h"});
    EXPECT_THAT(watchdog.out, HasSubstr("(default: 300)"));
    // `--instance` of the watchdog and the role commands, and cancel's backend flags, are hidden.
    for (const char* command : {"watchdog", "pause", "unpause", "cancel"}) {
        const RunResult help = run_program({"zembrel", command, "-h"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_THAT(help.out, Not(HasSubstr("--instance"))) << command;
    }
    EXPECT_THAT(run_program({"zembrel", "cancel", "-h"}).out, Not(HasSubstr("--tmux")));
    EXPECT_EQ(run_program({"zembrel", "pause", "--instance", "../x", "reviewer"}).status, 1);  // parsed all the same
    EXPECT_THAT(top.out, HasSubstr("pytest"));  // gc's help in the listing
    // Accepted all the same: the refusal is of the other option.
    const RunResult bound = run_program({"zembrel", "watchdog", "--instance", "abc", "--resume-after", "-1"});
    EXPECT_EQ(bound.status, 1);
    EXPECT_THAT(bound.err, HasSubstr("--resume-after must not be negative."));
}

TEST_F(EntryTest, TheMainHelpIsTheParsersTextAtEveryWidth) {
    // `zembrel --help` alone prints a text laid out when the program was built; asked for together
    // with another option, the parser lays it out at the call. Both must read the same.
    for (const char* columns : {"80", "100", "40"}) {
        ::setenv("COLUMNS", columns, 1);
        const RunResult alone = run_program({"zembrel", "--help"});
        const RunResult parsed = run_program({"zembrel", "--root", ".", "--help"});
        EXPECT_EQ(alone.status, 0) << columns;
        EXPECT_THAT(alone.out, StartsWith("usage: zembrel ")) << columns;
        EXPECT_EQ(alone.out, parsed.out) << columns;
        EXPECT_EQ(run_program({"zembrel", "-h"}).out, parsed.out) << columns;
    }
    ::unsetenv("COLUMNS");
}

}  // namespace
}  // namespace zembrel::testing
