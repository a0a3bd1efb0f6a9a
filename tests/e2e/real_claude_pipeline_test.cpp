// The shipped role prompts drive a whole run, with the real `claude` in every pane and a stand-in
// model that only follows the instructions it is given (the literal reader of
// tests/fakes/model_api): a task typed into the chief's pane of a fresh workspace goes through
// every role of the default pipeline by itself, the reviewer sends the work back to the
// implementer once (the new report and the re-review are written beside the first ones, and the
// `Input:` chain stays a line), and the run ends with `run.complete` and the chief's "[run
// complete]" notice; with isolation on and off. The same with the conductor leading a run of two
// items, one of them bounced, and with a task typed straight into the conductor's pane. Also: a
// note or a question to a role (and the hub's notice to the chief) ends its turn without a marker,
// the conductor leads a run of two items by its run document in headless turns, writes a task
// typed into its pane down as the run's brief, and a role command typed into a pane after the
// asset sync reaches the model with its text. Skipped, with the reason,
// when the real program is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/claude_settings.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/messaging/ask.hpp"
#include "zembrel/messaging/transport.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Minutes, not seconds: eight agent programs start one after another, each on its own time.
constexpr double RUN_SECONDS = 900;

class RealClaudePipelineTest : public RealClaudeProjectTest {
protected:
    void SetUp() override {
        RealClaudeProjectTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
        // Behind a stand-in base URL the "auto" permission mode refuses every tool use; nothing
        // else is changed: the marker directory's access is the tool's own doing.
        write_accept_edits_claude("claude-accept-edits");
        // The shipped assets (rendered prompts, role commands, the user-level hooks) as the first
        // start puts them; the sync itself is the tool's own.
        const RunResult synced = sandbox.run_exe({"sync-assets"});
        ASSERT_EQ(synced.status, 0) << synced.err;
    }

    // The hand-offs of the journal as "<from> -> <to> <done|blocked>".
    std::vector<std::string> handoffs(const fs::path& session) const {
        std::vector<std::string> found;
        for (const auto& entry : files::read_jsonl((session / "journal.jsonl").string())) {
            if (entry.value("event", "") != "handoff") continue;
            const std::string detail = entry.value("detail", "");
            found.push_back(entry.value("dispatched_by", "") + " -> " + entry.value("role", "") + " " +
                            detail.substr(0, detail.find(':')));
        }
        return found;
    }

    // The session's journal as it stands, for a failure's message.
    static std::string journal_of(const fs::path& session) {
        return files::read_text((session / "journal.jsonl").string()).value_or("");
    }
    // Waits, bounded, until the screen says the run is complete.
    void wait_for_run_complete(const fs::path& session) {
        ASSERT_FALSE(session.empty());
        ASSERT_TRUE(eventually([&] { return screen().find("[run complete]") != std::string::npos; }, RUN_SECONDS))
            << screens() << journal_of(session);
    }

    // The conductor's own pane's clears ("cleared", "clear_skipped") and the roles whose hand-off
    // stayed undelivered, as the journal records them, in order.
    std::vector<std::string> conductor_clears(const fs::path& session) const {
        return from_journal(session, [](const std::string& event, const std::string& role) {
            return (event == "cleared" || event == "clear_skipped") && role == "conductor" ? event : "";
        });
    }
    std::vector<std::string> undelivered(const fs::path& session) const {
        return from_journal(session, [](const std::string& event, const std::string& role) {
            return event == "handoff_undelivered" ? role : "";
        });
    }
    // What `pick` makes of each journal entry's event and role, where that is not empty.
    template <typename Pick>
    std::vector<std::string> from_journal(const fs::path& session, Pick pick) const {
        std::vector<std::string> found;
        for (const auto& entry : files::read_jsonl((session / "journal.jsonl").string())) {
            std::string picked = pick(entry.value("event", ""), entry.value("role", ""));
            if (!picked.empty()) found.push_back(std::move(picked));
        }
        return found;
    }

    // The documents met following the first `Input:` line of each document from `start`, in the
    // project; stops at a document without one, at a missing one, or at one met before (then
    // listed a second time, so a loop shows).
    std::vector<std::string> input_chain(const std::string& start) const {
        std::vector<std::string> chain{start};
        while (chain.size() < 30) {
            const std::string text = files::read_text((project / chain.back()).string()).value_or("");
            const std::size_t at = text.find("Input: ");
            if (at == std::string::npos) break;
            const std::string next = pyfmt::strip(text.substr(at + 7, text.find('\n', at) - at - 7));
            const bool seen = std::find(chain.begin(), chain.end(), next) != chain.end();
            chain.push_back(next);
            if (seen) break;
        }
        return chain;
    }

    // Builds a workspace, types the task into the chief's pane and waits for the run to end.
    void run_the_pipeline() {
        api->literal({{{"when", "# Role: reviewer"}, {"times", 1}}});
        ASSERT_NO_FATAL_FAILURE(start_task_in_chief({"--tmux", "--no-watchdog", "--ai", "claude-accept-edits"},
                                                    "add a greeting to the readme"));

        const fs::path session = sandbox.session_dir();
        ASSERT_NO_FATAL_FAILURE(wait_for_run_complete(session));

        EXPECT_THAT(handoffs(session), ElementsAreArray({"chief -> researcher done", "researcher -> planner done",
                                                         "planner -> principal done", "principal -> implementer done",
                                                         "implementer -> reviewer done", "reviewer -> implementer blocked",
                                                         "implementer -> reviewer done"}));
        // The documents the markers named exist, and the chief is pointed at the final review.
        const std::string review = pyfmt::strip(files::read_text((session / "run.complete").string()).value_or(""));
        EXPECT_THAT(review, StartsWith("docs/reviews/"));
        EXPECT_TRUE(fs::is_regular_file(project / review)) << review;
        EXPECT_TRUE(fs::is_regular_file(project / "docs/planning/add-a-greeting-to-brief.md"));
        // The bounce's report and re-review were written beside the first ones, not over them:
        // the chain back from the final review passes every document of the run once and ends at
        // the chief's brief.
        EXPECT_THAT(input_chain(review),
                    ElementsAreArray({"docs/reviews/add-a-greeting-to-review-2.md",
                                      "docs/reviews/add-a-greeting-to-implementation-2.md",
                                      "docs/reviews/add-a-greeting-to-review.md",
                                      "docs/reviews/add-a-greeting-to-implementation.md", "docs/design/add-a-greeting-to.md",
                                      "docs/planning/add-a-greeting-to-plan.md", "docs/research/add-a-greeting-to.md",
                                      "docs/planning/add-a-greeting-to-brief.md"}));
        // The re-review came under the new report's name, so the reviewer's pane kept its
        // conversation, as its prompt tells it: no clear was asked for.
        for (const auto& entry : files::read_jsonl((session / "journal.jsonl").string())) {
            const std::string event = entry.value("event", "");
            EXPECT_FALSE(entry.value("role", "") == "reviewer" && (event == "cleared" || event == "clear_skipped"))
                << entry.dump();
        }
        // Left unsubmitted in the chief's input, where a long path may wrap.
        EXPECT_THAT(pyfmt::collapse_whitespace(screen()), HasSubstr("[run complete] Reviewer PASSed the run you dispatched"));
    }

    std::string launch_script(const std::string& role) const {
        return files::read_text((sandbox.session_dir() / ("launch-" + role + ".sh")).string()).value_or("");
    }
};

TEST_F(RealClaudePipelineTest, ATaskTypedIntoTheChiefRunsThroughEveryRoleToRunComplete) {
    ASSERT_NO_FATAL_FAILURE(run_the_pipeline());
    for (const char* role : {"chief", "researcher", "planner", "principal", "implementer", "reviewer"}) {
        EXPECT_THAT(launch_script(role), HasSubstr("--setting-sources project,local")) << role;
        EXPECT_THAT(launch_script(role), HasSubstr("--plugin-dir ")) << role;
    }
}

TEST_F(RealClaudePipelineTest, WithIsolationOffTheUsersOwnHooksRunTheSamePipeline) {
    ::setenv("ZEMBREL_ISOLATE", "0", 1);
    ASSERT_NO_FATAL_FAILURE(run_the_pipeline());
    // Every pane ran with the user's settings, where the asset sync put the hooks.
    for (const char* role : {"chief", "researcher", "planner", "principal", "implementer", "reviewer"}) {
        EXPECT_THAT(launch_script(role), Not(HasSubstr("--setting-sources"))) << role;
        EXPECT_THAT(launch_script(role), HasSubstr("marker-access.json")) << role;
    }
}

// A note or a question typed into a role's pane after its work went on is answered, and no marker
// sends the finished work on a second time; work handed to it still ends in its marker. The
// shipped planner prompt, as the sync renders it, read by the literal reader. The chief the same
// with the hub's notice of a finished worker, which is no new task to dispatch.
TEST_F(RealClaudePipelineTest, ANoteOrAQuestionEndsTheTurnWithoutAMarkerWorkEndsInOne) {
    api->literal();
    const fs::path markers = sandbox.root() / "markers";
    fs::create_directories(markers);
    ::setenv("ZEMBREL_MARKER_DIR", markers.c_str(), 1);
    struct Case {
        std::string role;
        std::string prompt;
        bool marker;
    };
    const Case cases[] = {
        {"planner", "read docs/research/greeting.md from researcher and continue ", true},
        {"planner", messaging::frame_message("researcher", "the readme is README.md, not readme.txt"), false},
        {"planner", messaging::ask::ask_prompt("0123456789ab", "principal", "which file holds the greeting?"), false},
        {"chief", "[hub] researcher done: docs/research/greeting.md", false},
        {"chief", "[hub] reviewer blocked: docs/reviews/greeting-review.md", false},
        {"chief", "add a greeting to the readme", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role + ": " + c.prompt);
        const std::string persona = (sandbox.root() / "home/.ai/prompts" / (c.role + ".prompt.md")).string();
        ASSERT_TRUE(fs::is_regular_file(persona));
        const fs::path marker = markers / (c.role + ".done");
        fs::remove(marker);
        const RunResult run =
            claude->print({c.prompt, "--permission-mode", "acceptEdits", "--add-dir", markers.string(),
                           "--allowedTools", "Bash(printenv ZEMBREL_MARKER_DIR)", "--append-system-prompt-file", persona},
                          project);
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_EQ(fs::exists(marker), c.marker) << run.out;
        EXPECT_THAT(run.out, HasSubstr(c.marker ? "Done." : "Noted."));
    }
}

// The shipped chief and conductor prompts, read by the literal reader: the chief sends a task of
// two items to the conductor, which leads the run from the chief's brief to its end. Each turn is
// a fresh conversation, as after the pane clear of a new item, so the conductor finds its run
// document only by the `Input:` chain of the document it is handed. The roles between its
// dispatches are stood in for by the documents they would write.
TEST_F(RealClaudePipelineTest, TheConductorLeadsARunOfTwoItemsFindingItsRunDocumentByTheInputChain) {
    api->literal_settings({{"route", {{{"when", "# Role: chief"}, {"to", "conductor"}}}}, {"items", {"greeting", "farewell"}}});
    const fs::path markers = sandbox.root() / "markers";
    fs::create_directories(markers);
    ::setenv("ZEMBREL_MARKER_DIR", markers.c_str(), 1);
    const auto turn = [&](const std::string& role, const std::string& prompt) {
        const std::string persona = (sandbox.root() / "home/.ai/prompts" / (role + ".prompt.md")).string();
        ASSERT_TRUE(fs::is_regular_file(persona));
        for (const std::string& marker : {role + ".done", std::string("run.complete")}) fs::remove(markers / marker);
        // The tool's own rule for the removal that ends a run.
        const std::string removal(agents::REMOVE_RUN_MARKER_RULES[1]);
        const RunResult run = claude->print({prompt, "--permission-mode", "acceptEdits", "--add-dir", markers.string(),
                                             "--allowedTools", "Bash(printenv ZEMBREL_MARKER_DIR)", removal,
                                             "--append-system-prompt-file", persona},
                                            project);
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_THAT(run.out, HasSubstr("Done."));
    };
    // What the pipeline leaves for an item: design, report and review, each naming the one before.
    const std::string slug = "greet-and-part-in";
    const auto item_done = [&](const std::string& item) {
        const std::string brief = "docs/planning/" + slug + "-" + item + ".md";
        const std::string design = "docs/design/" + slug + "-" + item + ".md";
        const std::string report = "docs/reviews/" + slug + "-" + item + "-implementation.md";
        const std::string review = "docs/reviews/" + slug + "-" + item + "-review.md";
        sandbox.write_file(fs::path("project") / design, "Input: " + brief + "\n\n# design\n");
        sandbox.write_file(fs::path("project") / report, "Input: " + design + "\n\n# report\n");
        sandbox.write_file(fs::path("project") / review, "PASS\nInput: " + report + "\n");
        return "read " + review + " from reviewer and continue ";
    };
    const std::string brief = "docs/planning/" + slug + "-brief.md";
    const std::string run_document = "docs/planning/" + slug + "-run.md";
    const auto item_line = [&](const std::string& item, const std::string& state) {
        return "- " + item + ": docs/planning/" + slug + "-" + item + ".md size small expect 1h " + state + "\n";
    };

    // The chief arms the budget for the whole task and, having no estimate of its time, leaves
    // the `expect:` line out.
    ASSERT_NO_FATAL_FAILURE(turn("chief", "greet and part in the readme, one item each"));
    EXPECT_EQ(files::read_text((markers / "chief.done").string()), "route: conductor\ntier: deep\nsize: medium\n" + brief + "\n");
    EXPECT_TRUE(fs::is_regular_file(project / brief));

    ASSERT_NO_FATAL_FAILURE(turn("conductor", "read " + brief + " from chief and continue "));
    EXPECT_EQ(files::read_text((markers / "conductor-run").string()), run_document + "\n");
    // The first dispatch names the run's size; the time is the one the run document records.
    EXPECT_EQ(files::read_text((markers / "conductor.done").string()),
              "tier: light\nsize: medium\nexpect: 1h\ndocs/planning/" + slug + "-greeting.md\n");
    std::string run = files::read_text((project / run_document).string()).value_or("");
    EXPECT_THAT(run, StartsWith("Input: " + brief + "\n"));
    EXPECT_THAT(run, HasSubstr(item_line("greeting", "dispatched") + item_line("farewell", "waiting")));
    // Every item's brief is there before the first dispatch: once the conductor's pane is cleared,
    // a brief is all it knows of an item.
    for (const char* item : {"greeting", "farewell"}) {
        EXPECT_THAT(files::read_text((project / ("docs/planning/" + slug + "-" + item + ".md")).string()).value_or(""),
                    StartsWith("Input: " + run_document + "\n"))
            << item;
    }

    ASSERT_NO_FATAL_FAILURE(turn("conductor", item_done("greeting")));
    EXPECT_EQ(files::read_text((markers / "conductor.done").string()),
              "tier: light\nexpect: 1h\ndocs/planning/" + slug + "-farewell.md\n");
    EXPECT_TRUE(fs::exists(markers / "conductor-run"));
    EXPECT_FALSE(fs::exists(markers / "run.complete"));
    run = files::read_text((project / run_document).string()).value_or("");
    EXPECT_THAT(run, StartsWith("Input: " + brief + "\n"));
    EXPECT_THAT(run, HasSubstr(item_line("greeting", "passed") + item_line("farewell", "dispatched")));

    ASSERT_NO_FATAL_FAILURE(turn("conductor", item_done("farewell")));
    EXPECT_FALSE(fs::exists(markers / "conductor.done"));
    EXPECT_EQ(files::read_text((markers / "run.complete").string()), run_document + "\n");
    EXPECT_FALSE(fs::exists(markers / "conductor-run"));
    EXPECT_THAT(files::read_text((project / run_document).string()).value_or(""),
                HasSubstr(item_line("greeting", "passed") + item_line("farewell", "passed")));
}

// A task typed straight into the conductor's pane has no brief: the conductor writes the task down
// as the brief its run document begins with, and every item's brief with it.
TEST_F(RealClaudePipelineTest, ATaskTypedIntoTheConductorIsWrittenDownAsTheBriefItsRunBeginsWith) {
    api->literal_settings({{"items", {"greeting", "farewell"}}});
    const fs::path markers = sandbox.root() / "markers";
    fs::create_directories(markers);
    ::setenv("ZEMBREL_MARKER_DIR", markers.c_str(), 1);
    const std::string persona = (sandbox.root() / "home/.ai/prompts/conductor.prompt.md").string();
    ASSERT_TRUE(fs::is_regular_file(persona));
    const RunResult run = claude->print({"greet and part in the readme, one item each", "--permission-mode", "acceptEdits",
                                         "--add-dir", markers.string(), "--allowedTools",
                                         "Bash(printenv ZEMBREL_MARKER_DIR)", "--append-system-prompt-file", persona},
                                        project);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const std::string slug = "greet-and-part-in";
    const std::string brief = "docs/planning/" + slug + "-brief.md";
    const std::string run_document = "docs/planning/" + slug + "-run.md";
    EXPECT_THAT(files::read_text((project / brief).string()).value_or(""),
                HasSubstr("greet and part in the readme, one item each"));
    EXPECT_THAT(files::read_text((project / run_document).string()).value_or(""), StartsWith("Input: " + brief + "\n"));
    EXPECT_EQ(files::read_text((markers / "conductor-run").string()), run_document + "\n");
    EXPECT_THAT(files::read_text((markers / "conductor.done").string()).value_or(""),
                HasSubstr("docs/planning/" + slug + "-greeting.md"));
    EXPECT_TRUE(fs::is_regular_file(project / ("docs/planning/" + slug + "-farewell.md")));
}

// The same in real panes: the conductor's first dispatch, in a workspace that has had no run,
// clears nothing, as its prompt says; its second clears its own pane after the turn. Whether it
// remembers the run or not, it finds its run document by the `Input:` chain and ends the run.
TEST_F(RealClaudePipelineTest, ATaskTypedIntoTheConductorsPaneRunsItsItemsToRunComplete) {
    api->literal_settings({{"route", {{{"when", "# Role: conductor"}, {"to", "implementer"}}}},
                           {"items", {"greeting", "farewell"}}});
    ASSERT_NO_FATAL_FAILURE(start_task_in("conductor", {"--tmux", "--no-watchdog", "--eager", "--ai", "claude-accept-edits"},
                                          "greet and part in the readme, one item each"));
    const fs::path session = sandbox.session_dir();
    const auto journal = [&] { return journal_of(session); };
    ASSERT_NO_FATAL_FAILURE(wait_for_run_complete(session));

    EXPECT_THAT(handoffs(session),
                ElementsAreArray({"conductor -> implementer done", "implementer -> reviewer done",
                                  "reviewer -> conductor done", "conductor -> implementer done",
                                  "implementer -> reviewer done", "reviewer -> conductor done"}))
        << journal();
    EXPECT_THAT(undelivered(session), ::testing::IsEmpty()) << journal();
    EXPECT_THAT(conductor_clears(session), ElementsAreArray({"cleared"})) << journal();

    const std::string slug = "greet-and-part-in";
    const std::string run_document = "docs/planning/" + slug + "-run.md";
    EXPECT_EQ(files::read_text((session / "run.complete").string()), run_document + "\n");
    EXPECT_FALSE(fs::exists(session / "conductor-run"));
    EXPECT_THAT(files::read_text((project / run_document).string()).value_or(""),
                HasSubstr("- greeting: docs/planning/" + slug + "-greeting.md size small expect 1h passed\n"
                          "- farewell: docs/planning/" + slug + "-farewell.md size small expect 1h passed\n"));
    EXPECT_THAT(input_chain("docs/reviews/" + slug + "-farewell-review.md"),
                ElementsAreArray({"docs/reviews/" + slug + "-farewell-review.md",
                                  "docs/reviews/" + slug + "-farewell-implementation.md",
                                  "docs/planning/" + slug + "-farewell.md", run_document,
                                  "docs/planning/" + slug + "-brief.md"}));
    EXPECT_THAT(files::read_text((project / ("docs/planning/" + slug + "-brief.md")).string()).value_or(""),
                HasSubstr("greet and part in the readme, one item each"));
}

// The same run in real panes: the chief routes a task of two items to the conductor, which sends
// each item to the implementer; the reviewer sends the first one back once, and passes each item
// back to the conductor, which dispatches the next and ends the run. A dispatch of the conductor's
// that opens a new topic clears its own pane only after its turn, so no hand-off is cut off and
// none is sent twice.
TEST_F(RealClaudePipelineTest, TheChiefRoutesATwoItemTaskToTheConductorWhichLeadsItThroughABounceToRunComplete) {
    api->literal_settings({{"route",
                            {{{"when", "# Role: chief"}, {"to", "conductor"}},
                             {{"when", "# Role: conductor"}, {"to", "implementer"}}}},
                           {"block", {{{"when", "# Role: reviewer"}, {"times", 1}}}},
                           {"items", {"greeting", "farewell"}}});
    ASSERT_NO_FATAL_FAILURE(start_task_in_chief({"--tmux", "--no-watchdog", "--ai", "claude-accept-edits"},
                                                "greet and part in the readme, one item each"));

    const fs::path session = sandbox.session_dir();
    const auto journal = [&] { return journal_of(session); };
    ASSERT_NO_FATAL_FAILURE(wait_for_run_complete(session));

    // Every dispatch reached its role once: the bounce went back to the implementer, and each
    // passed item went back to the conductor, never straight to the end of the run.
    EXPECT_THAT(handoffs(session),
                ElementsAreArray({"chief -> conductor done", "conductor -> implementer done", "implementer -> reviewer done",
                                  "reviewer -> implementer blocked", "implementer -> reviewer done",
                                  "reviewer -> conductor done", "conductor -> implementer done",
                                  "implementer -> reviewer done", "reviewer -> conductor done"}))
        << journal();
    EXPECT_THAT(undelivered(session), ::testing::IsEmpty()) << journal();
    // Each clear of the conductor's own pane took, after the turn that asked for it.
    EXPECT_THAT(conductor_clears(session), ElementsAreArray({"cleared", "cleared"})) << journal();
    EXPECT_THAT(screens(), Not(HasSubstr("Interrupted")));

    // The conductor ended the run on its run document, with both items passed, and let go of it.
    const std::string slug = "greet-and-part-in";
    const std::string run_document = "docs/planning/" + slug + "-run.md";
    EXPECT_EQ(files::read_text((session / "run.complete").string()), run_document + "\n");
    EXPECT_FALSE(fs::exists(session / "conductor-run"));
    const std::string run = files::read_text((project / run_document).string()).value_or("");
    EXPECT_THAT(run, StartsWith("Input: docs/planning/" + slug + "-brief.md\n"));
    EXPECT_THAT(run, HasSubstr("- greeting: docs/planning/" + slug + "-greeting.md size small expect 1h passed\n"
                               "- farewell: docs/planning/" + slug + "-farewell.md size small expect 1h passed\n"));
    // The bounced item's documents form a line from its last review back to the chief's brief,
    // through the run document the conductor found its way back by.
    const std::string item = slug + "-greeting";
    EXPECT_THAT(input_chain("docs/reviews/" + item + "-review-2.md"),
                ElementsAreArray({"docs/reviews/" + item + "-review-2.md", "docs/reviews/" + item + "-implementation-2.md",
                                  "docs/reviews/" + item + "-review.md", "docs/reviews/" + item + "-implementation.md",
                                  "docs/planning/" + item + ".md", run_document, "docs/planning/" + slug + "-brief.md"}));
    EXPECT_THAT(input_chain("docs/reviews/" + slug + "-farewell-review.md"),
                ElementsAreArray({"docs/reviews/" + slug + "-farewell-review.md",
                                  "docs/reviews/" + slug + "-farewell-implementation.md",
                                  "docs/planning/" + slug + "-farewell.md", run_document,
                                  "docs/planning/" + slug + "-brief.md"}));
    EXPECT_THAT(pyfmt::collapse_whitespace(screen()), HasSubstr("[run complete]"));
}

TEST_F(RealClaudePipelineTest, ARoleCommandTypedIntoAPaneReachesTheModelWithItsText) {
    api->script({ModelApi::text_turn("Reviewed.")});
    const RunResult built = build_workspace();
    ASSERT_EQ(built.status, 0) << built.err;
    backends::tmux::TmuxBackend backend;
    const backends::PanePtr chief = role_pane("chief");
    ASSERT_TRUE(chief);

    ASSERT_TRUE(backend.send_role_prompt("chief", chief, {.text = "/reviewer check the diff", .submit = true})) << screen();
    const auto request = api->wait_for(
        [](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "Your task: check the diff"); }, 90);
    ASSERT_TRUE(request) << screen();
    EXPECT_TRUE(ModelApi::has_user_text(*request, "You are the reviewer of a zembrel workspace.")) << request->dump(2);
    EXPECT_THAT(screen(), Not(HasSubstr("Unknown command")));
}

}  // namespace
}  // namespace zembrel::testing
