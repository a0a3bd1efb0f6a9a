/*
 * Runs the config, reset, gc and deferrals command handlers in-process against a sandboxed home
 * and state directory. Argument words go through the program's parser, the resulting namespace
 * goes to a handler, and the checks then look at the exit status, the console output, the log
 * lines and the files on disk. The results of config and the refusals are expected in the log,
 * while reports, prompts and abort notices go to the console. The reset and gc tests walk one
 * command through successive runs on the same sandbox and console, so their steps cannot be
 * reordered: a run starts from the files the previous one left.
 */
#include "zembrel/cli/operator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_console.hpp"
#include "zembrel/cli/command.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::LogCapture;
using testing::SandboxTest;
using testing::ScriptedConsole;

argparse::Namespace parse_operator(const std::vector<std::string>& args) { return build_parser().parse_args(args); }

// The exit status a handler asks for; 0 when it returns.
template <class Handler>
int status_of(Handler&& handler) {
    // Only ExitRequest becomes a status. Any other exception passes through and fails the calling
    // test, so an unexpected error is not mistaken for an exit with 1.
    try {
        handler();
    } catch (const ExitRequest& request) {
        return request.status;
    }
    return 0;
}

class OperatorTest : public SandboxTest {
protected:
    std::filesystem::path config_dir() const { return sandbox.home() / ".config/zembrel"; }
    std::filesystem::path templates() const { return config_dir() / "templates.toml"; }
    // Gives an empty list when the configuration directory does not exist, where
    // directory_iterator would throw. The iterator promises no order, so callers should rely on
    // the count and not on positions.
    std::vector<std::string> backups() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(config_dir())) return names;
        for (const auto& entry : std::filesystem::directory_iterator(config_dir())) {
            const std::string name = entry.path().filename().string();
            if (name.find(".bak-") != std::string::npos) names.push_back(name);
        }
        return names;
    }
    // Output and prompts pile up over the runs of one test. Output is therefore emptied before a
    // run whose text is compared from its start, and prompts are read with earlier runs in mind.
    ScriptedConsole console;
};

TEST_F(OperatorTest, ConfigSetRefusesBeforeWritingAndLogsWhatItSet) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> refused{
        {{"config"}, "Usage: zembrel config set <key> <value>"},
        {{"config", "set", "launch.isolate", "no"}, "Invalid value 'no' for 'launch.isolate'. Expected 'true' or 'false'."},
        {{"config", "set", "foo.bar", "x"},
         "Unknown config key 'foo.bar'. Settable namespaces: agent, agents, launch, roles, templates, terminal"},
    };
    for (const Case& c : refused) {
        // A new capture for each case keeps the match exact: the refused run must log its one
        // error and nothing else.
        LogCapture logs;
        EXPECT_EQ(status_of([&] { _run_config_command(parse_operator(c.args)); }), 1);
        EXPECT_THAT(logs.lines, ElementsAre(c.error));
    }
    // Even the directory must still be absent after the refusals, so a handler may not create it
    // before the key and value have been checked.
    EXPECT_FALSE(std::filesystem::exists(config_dir()));

    LogCapture logs;
    EXPECT_EQ(status_of([&] { _run_config_command(parse_operator({"config", "set", "agent.default", "codex"})); }), 0);
    EXPECT_THAT(logs.lines, ElementsAre("Set agent.default = codex"));
    EXPECT_THAT(sandbox.read_file("home/.config/zembrel/config.toml"), HasSubstr("default = \"codex\""));
}

TEST_F(OperatorTest, ResetPreviewsBacksUpAsksAndWrites) {
    const std::string mine = "[templates.mine]\nlayout = \"default_main_left_grid_right\"\nroles = [\"chief\"]\nentry_role = \"chief\"\n";
    sandbox.write_file("home/.config/zembrel/templates.toml", mine);
    const std::string path = templates().string();

    // --dry-run wins over --yes: the preview is printed, but neither a backup nor a new
    // templates.toml may appear.
    EXPECT_EQ(status_of([&] { _run_reset_command(parse_operator({"reset", "--dry-run", "--yes"}), console); }), 0);
    EXPECT_THAT(console.output.str(), StartsWith("Templates removed: mine\nRole commands changed"));
    EXPECT_THAT(console.output.str(), HasSubstr("\n(--dry-run: nothing written)\n"));
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(sandbox.read_file("home/.config/zembrel/templates.toml"), mine);

    // Not a terminal and no --yes: backed up and summarised, then refused.
    console.output.str("");
    LogCapture logs;
    EXPECT_EQ(status_of([&] { _run_reset_command(parse_operator({"reset"}), console); }), 1);
    EXPECT_THAT(console.output.str(), StartsWith("Backed up to " + path + ".bak-"));
    EXPECT_THAT(logs.lines, ElementsAre("This deletes any hand-written templates and per-role overrides in " + path +
                                        ". Re-run with --yes to apply non-interactively, or --dry-run to preview "
                                        "without asking."));
    // The refused run still leaves its backup. The count is exactly one because the dry run before
    // it made none, so this check has to stay ahead of the runs below.
    EXPECT_EQ(backups().size(), 1u);

    // On a terminal, anything but yes aborts; " YES " proceeds.
    console.terminal = true;
    // The second case is an optional without a value, an answer with no text at all, which has to
    // count as a no. "yep" shows that a leading y is not enough. Declining exits with 0, unlike
    // the refusal without a terminal, which exits with 1.
    for (const std::optional<std::string>& answer : {std::optional<std::string>("yep"), std::optional<std::string>()}) {
        console.output.str("");
        console.answers = {answer};
        EXPECT_EQ(status_of([&] { _run_reset_command(parse_operator({"reset"}), console); }), 0);
        EXPECT_THAT(console.output.str(), HasSubstr("Aborted - templates.toml left unchanged.\n"));
        EXPECT_EQ(sandbox.read_file("home/.config/zembrel/templates.toml"), mine);
    }
    // Both aborted runs have added their prompt by now, so only the last one is compared.
    EXPECT_EQ(console.prompts.back(), "This rewrites " + path +
                                          ", deleting anything not shown above (the backup above is untouched). "
                                          "Proceed? [y/N] ");
    console.output.str("");
    console.answers = {" YES "};
    EXPECT_EQ(status_of([&] { _run_reset_command(parse_operator({"reset"}), console); }), 0);
    // The prompt is part of the captured output and has no line feed of its own, so the result
    // follows it directly on the same line.
    EXPECT_THAT(console.output.str(), HasSubstr("Proceed? [y/N] Wrote " + path + "\n"));

    console.output.str("");
    // Depends on the write just confirmed: the file now equals what a reset would produce. The
    // whole output is compared, so this run may print no summary, backup line or dry-run note.
    EXPECT_EQ(status_of([&] { _run_reset_command(parse_operator({"reset", "--dry-run"}), console); }), 0);
    EXPECT_EQ(console.output.str(), path + " already matches a fresh install. Nothing to do.\n");
}

TEST_F(OperatorTest, ResetSummaryListsEveryChange) {
    std::ostringstream out;
    // The same role appears twice to show that changes are printed one per line in the given
    // order, not merged by role.
    _print_reset_summary({.text = "", .removed_templates = {"a", "b"},
                          .role_changes = {{"chief", "(none)", "claude"}, {"chief", "x", "y"}}, .changed = true},
                         out);
    EXPECT_EQ(out.str(), "Templates removed: a, b\nRole commands changed:\n  chief: (none) -> claude\n  chief: x -> y\n");
    out.str("");
    // An empty change set still prints both headings, each with "(none)" on the same line.
    _print_reset_summary({}, out);
    EXPECT_EQ(out.str(), "Templates removed: (none)\nRole commands changed: (none)\n");
}

class GcTest : public OperatorTest {
protected:
    // A project state directory whose recorded project folder does not exist.
    std::string stale(const std::string& slug, std::size_t bytes = 0) {
        // This file takes 10 + slug.size() bytes: 9 for "/nowhere/", the slug, and 1 for the line
        // feed.
        sandbox.write_file("state/projects/" + slug + "/project-path", "/nowhere/" + slug + "\n");
        // The blob fills the directory up to exactly `bytes` in total. For "-a" and 1536 the path
        // file has 12 bytes and the blob 1524. A nonzero `bytes` must be at least 10 +
        // slug.size(), or the unsigned subtraction wraps round to a huge length.
        if (bytes > 0) sandbox.write_file("state/projects/" + slug + "/blob", std::string(bytes - (10 + slug.size()), 'x'));
        return (sandbox.state_home() / "projects" / slug).string();
    }
};

TEST_F(GcTest, ListsSizesAndRemovesOnlyWhenConfirmed) {
    // With nothing to delete there is nothing to confirm, so the run succeeds without a terminal
    // and without --yes.
    EXPECT_EQ(status_of([&] { _run_gc_command(parse_operator({"gc"}), console); }), 0);
    EXPECT_EQ(console.output.str(), "No orphaned project state directories found. Nothing to do.\n");

    const std::string one = stale("-a", 1536);
    console.output.str("");
    EXPECT_EQ(status_of([&] { _run_gc_command(parse_operator({"gc", "--dry-run", "--yes"}), console); }), 0);
    // 1536 bytes are 1.5 KB and must show as 2 KB, so a size cut down to whole kilobytes would
    // fail here.
    EXPECT_EQ(console.output.str(), "1 orphaned project directory (2 KB):\n  [stale-project-path] " + one +
                                        "\n(--dry-run: nothing removed)\n");

    // Adds only its 12-byte path file: the total becomes 1548 bytes and still shows as 2 KB, while
    // the count and the noun change to the plural.
    const std::string two = stale("-b");
    console.output.str("");
    LogCapture logs;
    EXPECT_EQ(status_of([&] { _run_gc_command(parse_operator({"gc"}), console); }), 1);
    EXPECT_THAT(console.output.str(), StartsWith("2 orphaned project directories (2 KB):\n"));
    EXPECT_THAT(logs.lines, ElementsAre("This permanently deletes the directories listed above. Re-run with --yes to "
                                        "apply non-interactively, or --dry-run to preview without asking."));

    console.terminal = true;
    console.answers = {"n"};
    console.output.str("");
    EXPECT_EQ(status_of([&] { _run_gc_command(parse_operator({"gc"}), console); }), 0);
    // Exactly one prompt so far: neither the dry run nor the refused run may have asked.
    EXPECT_THAT(console.prompts, ElementsAre("Permanently delete 2 directories listed above? [y/N] "));
    EXPECT_THAT(console.output.str(), HasSubstr("Aborted - nothing removed.\n"));
    EXPECT_TRUE(std::filesystem::exists(one) && std::filesystem::exists(two));

    console.answers = {"y"};
    console.output.str("");
    EXPECT_EQ(status_of([&] { _run_gc_command(parse_operator({"gc"}), console); }), 0);
    EXPECT_THAT(console.output.str(), HasSubstr("listed above? [y/N] Removed 2 directories\n"));
    EXPECT_FALSE(std::filesystem::exists(one) || std::filesystem::exists(two));
}

// A temporary file as a writer killed before its rename leaves it, `age` seconds old.
std::string leftover(const std::filesystem::path& dir, const std::string& name, int age) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / name;
    // The stream is a temporary, so the file is written and closed at the end of this statement.
    // Setting the time back has to come after that, because a later write would renew it.
    std::ofstream(path) << "half";
    // Subtracting from the file's own time stamp stays within the file clock and needs no
    // conversion from the system clock.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::seconds(age));
    return path.string();
}

TEST_F(GcTest, ReportsAndRemovesStaleTemporaryFilesOfInterruptedWrites) {
    const std::string session = (sandbox.state_home() / "projects/-p/s/abc").string();
    const std::string journal = leftover(session, ".journal.jsonl.zembrel-abcd1234.tmp", 120);
    const std::string config = leftover(config_dir(), ".config.toml.zembrel-0000aaaa.tmp", 3600);
    // Five seconds is too recent: a writer may still be about to rename this file. The 120 seconds
    // of the journal are enough, so the age limit lies between the two.
    const std::string young = leftover(session, ".launch-chief.sh.zembrel-zzzz9999.tmp", 5);
    // Old enough, but without the ".zembrel-" part in its name, so it belongs to some other
    // program and must stay.
    const std::string foreign = leftover(session, ".notes.swp.tmp", 3600);

    EXPECT_EQ(status_of([&] { _run_gc_command(parse_operator({"gc", "--dry-run"}), console); }), 0);
    EXPECT_EQ(console.output.str(), "2 leftover temporary files of interrupted writes:\n  " + journal + "\n  " + config +
                                        "\n(--dry-run: nothing removed)\n"
                                        "No orphaned project state directories found. Nothing to do.\n");
    EXPECT_TRUE(std::filesystem::exists(journal) && std::filesystem::exists(config));

    console.output.str("");
    // Unlike orphaned directories, leftover files go without a question: there is no terminal and
    // no --yes here, and the run still removes them and exits with 0.
    EXPECT_EQ(status_of([&] { _run_gc_command(parse_operator({"gc"}), console); }), 0);
    EXPECT_EQ(console.output.str(), "2 leftover temporary files of interrupted writes:\n  " + journal + "\n  " + config +
                                        "\nRemoved 2 temporary files\n"
                                        "No orphaned project state directories found. Nothing to do.\n");
    EXPECT_FALSE(std::filesystem::exists(journal) || std::filesystem::exists(config));
    EXPECT_TRUE(std::filesystem::exists(young) && std::filesystem::exists(foreign));
}

TEST_F(GcTest, SizesFollowFileLinksButNeverEnterLinkedDirectories) {
    const std::string dir = stale("-c");
    const std::size_t base = std::string("/nowhere/-c\n").size();
    sandbox.write_file("outside/big", std::string(4096, 'x'));
    std::filesystem::create_symlink(sandbox.root() / "outside/big", dir + "/link");
    std::filesystem::create_symlink(sandbox.root() / "outside", dir + "/dirlink");
    std::filesystem::create_symlink(sandbox.root() / "missing", dir + "/dangling");
    sandbox.write_file("state/projects/-c/sub/f", "12345");
    // 12 bytes of project-path, 4096 through the file link and 5 in sub/f make 4113. The directory
    // link adds nothing, or the 4096 would count twice, and the dangling link must neither add nor
    // throw.
    EXPECT_EQ(tree_size(dir), base + 4096 + 5);
}

}  // namespace
}  // namespace zembrel::cli

namespace zembrel::cli {
namespace {

class DeferralsCommandTest : public testing::SandboxTest {
protected:
    testing::ScriptedConsole console;
};

TEST_F(DeferralsCommandTest, PrintsTheAuditOfTheRootWithALineFeed) {
    const std::string root = (sandbox.root() / "p").string();
    std::filesystem::create_directories(root);
    // The trailing "/." must be gone from the message, which shows that the root is normalised
    // before it is printed.
    _run_deferrals_command(parse_operator({"deferrals", "--root", root + "/."}), console);
    EXPECT_EQ(console.output.str(), "No deferrals found under " + root + ".\n");
    console.output.str("");
    // A positional slug switches to the document scan, whose message names the slug instead of the
    // root.
    _run_deferrals_command(parse_operator({"deferrals", "checkout", "--root", root}), console);
    EXPECT_EQ(console.output.str(), "No deferrals found (doc scan, slug 'checkout').\n");
}

}  // namespace
}  // namespace zembrel::cli
