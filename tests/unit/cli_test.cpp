/*
 * Pins down what the command-line grammar yields for given argument words, and which starts
 * synchronise the assets. No command is run: the tests parse words into a namespace and read its
 * values, or hand it to the predicate that decides about the sync. Some results also depend on
 * environment variables, which are process-wide, so a test sets or clears those it needs before it
 * parses.
 */
#include "zembrel/cli/command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zembrel::cli {
namespace {

// Builds a new parser for every call, so no value carries over from one parse to the next.
argparse::Namespace parse(const std::vector<std::string>& args) { return build_parser().parse_args(args); }

TEST(CliGrammar, DefaultsOfABareRun) {
    const argparse::Namespace o = parse({});
    EXPECT_TRUE(o.is_none("command"));
    EXPECT_EQ(o.text("root"), std::filesystem::current_path().string());
    EXPECT_EQ(o.text("template"), "default");
    for (const char* on : {"think", "auto_handoff", "watchdog", "deferral_conductor"}) EXPECT_TRUE(o.flag(on)) << on;
    for (const char* off : {"lazy", "eager", "hub", "new", "saver", "tmux", "cmux", "list_templates", "list_agents",
                            "json", "restore", "verbose"}) {
        EXPECT_FALSE(o.flag(off)) << off;
    }
    EXPECT_EQ(o.integer("max_items"), 20);
    for (const char* none : {"templates_path", "agent", "ai", "base_branch"}) EXPECT_TRUE(o.is_none(none)) << none;
}

// A subcommand that declares the same destination as the top level writes its own default over
// what was parsed before it. An option therefore counts only on the side of the subcommand that
// reads it: "--tmux watchdog" leaves tmux false, "watchdog --tmux" sets it.
TEST(CliGrammar, LowerLevelsOwnTheirDestinations) {
    const argparse::Namespace manual = parse({"--manual", "--tmux", "--cmux"});
    EXPECT_FALSE(manual.flag("auto_handoff"));
    EXPECT_TRUE(manual.flag("think"));
    EXPECT_TRUE(manual.flag("tmux") && manual.flag("cmux"));

    EXPECT_FALSE(parse({"--tmux", "watchdog"}).flag("tmux"));
    EXPECT_EQ(parse({"--root", "/a", "status"}).text("root"), std::filesystem::current_path().string());

    // "-5" has to be taken as the value of --resume-after and not as an unknown option.
    const argparse::Namespace watchdog = parse({"watchdog", "--tmux", "--interval", "30", "--resume-after", "-5"});
    EXPECT_TRUE(watchdog.flag("tmux"));
    EXPECT_EQ(watchdog.number("interval"), 30.0);
    EXPECT_EQ(watchdog.number("stall_after"), 600.0);
    EXPECT_EQ(watchdog.number("resume_after"), -5.0);
    EXPECT_TRUE(watchdog.flag("auto_resume"));
    EXPECT_TRUE(watchdog.is_none("instance"));

    const argparse::Namespace status = parse({"status", "--json"});
    // The subcommand's --json has a destination of its own, so the top-level json flag stays
    // false.
    EXPECT_TRUE(status.flag("status_json"));
    EXPECT_FALSE(status.flag("json"));

    // A missing second-level command is no parse error; it arrives as none, and the handler has to
    // deal with it.
    EXPECT_TRUE(parse({"hub"}).is_none("hub_command"));
    EXPECT_TRUE(parse({"config"}).is_none("config_command"));
    // Here an omitted --root stays none instead of becoming the current directory, so the handler
    // can tell that none was given.
    EXPECT_TRUE(parse({"cancel", "chief"}).is_none("root"));
    // An unambiguous beginning of a long option is accepted, so a new option starting with "--eag"
    // would break this.
    EXPECT_EQ(parse({"--eag"}).flag("eager"), true);
}

TEST(CliGrammar, StatuslineDefaultsComeFromTheEnvironment) {
    // An empty variable is treated differently by the two defaults: an empty origin root falls
    // back to the current directory, while an empty instance is kept as an empty text, distinct
    // from none.
    setenv("ZEMBREL_ORIGIN_ROOT", "", 1);
    unsetenv("ZEMBREL_INSTANCE");
    const argparse::Namespace bare = parse({"hub", "statusline"});
    EXPECT_EQ(bare.text("root"), std::filesystem::current_path().string());
    EXPECT_TRUE(bare.is_none("instance"));

    setenv("ZEMBREL_ORIGIN_ROOT", "/origin", 1);
    setenv("ZEMBREL_INSTANCE", "", 1);
    const argparse::Namespace set = parse({"hub", "statusline"});
    EXPECT_EQ(set.text("root"), "/origin");
    EXPECT_EQ(set.optional_text("instance"), std::string());
}

TEST(CliStart, EveryStartButUpdateAndUninstallSyncsTheAssets) {
    struct Case {
        std::vector<std::string> args;
        const char* role;  // ZEMBREL_ROLE: set in a workspace pane
        const char* skip;  // ZEMBREL_SKIP_ASSET_SYNC
        bool syncs;
    };
    // An empty skip variable does not suppress the sync, but "0" does, so the value is not read as
    // a boolean. The role makes no difference in either direction.
    const std::vector<Case> cases{
        {{}, nullptr, nullptr, true},
        {{"doctor"}, nullptr, nullptr, true},
        {{"hub", "status"}, nullptr, nullptr, true},
        {{}, nullptr, "", true},
        {{}, nullptr, "0", false},
        {{"update"}, nullptr, nullptr, false},
        {{"uninstall"}, nullptr, nullptr, false},
        {{"doctor"}, nullptr, "1", false},
        // What a workspace runs by itself syncs too: the sentinel makes it cost one look.
        {{"hub", "statusline"}, nullptr, nullptr, true},
        {{"watchdog"}, nullptr, nullptr, true},
        {{"mcp"}, nullptr, nullptr, true},
        {{"defer-resolve", "d-1"}, "chief", nullptr, true},
        {{"status"}, "reviewer", nullptr, true},
        {{}, "chief", nullptr, true},
        {{"uninstall"}, "chief", nullptr, false},
    };
    for (const Case& c : cases) {
        // A null value removes the variable and "" sets it to empty, two states the table tells
        // apart. Both variables are settled for every row, so nothing leaks in from the row
        // before.
        const auto set = [](const char* name, const char* value) {
            if (value == nullptr) {
                unsetenv(name);
            } else {
                setenv(name, value, 1);
            }
        };
        set("ZEMBREL_ROLE", c.role);
        set("ZEMBREL_SKIP_ASSET_SYNC", c.skip);
        std::string shown;
        for (const std::string& arg : c.args) shown += arg + " ";
        EXPECT_EQ(_syncs_assets_at_start(parse(c.args)), c.syncs)
            << shown << "role=" << (c.role ? c.role : "-") << " skip=" << (c.skip ? c.skip : "-");
    }
    // The last row leaves a role set, which later tests in the same process would otherwise
    // inherit.
    unsetenv("ZEMBREL_ROLE");
    unsetenv("ZEMBREL_SKIP_ASSET_SYNC");
}

}  // namespace
}  // namespace zembrel::cli
