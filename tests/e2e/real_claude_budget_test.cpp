// A saver run of a manual workspace (the user sends each hand-off's prompt) whose budget is crossed
// mid-run, with the real `claude` in every pane and the stand-in model API answering with scripted
// turns: the implementer's hand-off is escalated to the
// chief, the user approves, the chief dispatches the reviewer with the implementer's report and a
// larger size as the escalation asked (a dispatch of the chief: a new run, the run's panes
// cleared), the reviewer sends the work back, and the implementer revises its own report (the
// guard lets it) and the run goes on to run complete. Skipped, with the reason, when the real
// program is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/tiers/budget.hpp"
#include "zembrel/tiers/usage_record.hpp"

namespace zembrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class RealClaudeBudgetTest : public RealClaudeProjectTest {
protected:
    void SetUp() override {
        RealClaudeProjectTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        sandbox.write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
        sandbox.write_file("home/.config/zembrel/templates.toml",
                           "[templates.trio]\nlayout = \"main_left_grid_right\"\n"
                           "roles = [\"chief\", \"implementer\", \"reviewer\"]\nentry_role = \"chief\"\n");
        // Behind a stand-in base URL the "auto" permission mode refuses the Write; the model may
        // write into the session's marker directory as it may into the project.
        write_accept_edits_claude("claude-accept-edits", "", "--add-dir \"$ZEMBREL_MARKER_DIR\"");
        for (const char* role : {"chief", "implementer", "reviewer"}) {
            sandbox.write_file(std::string("project/.claude/commands/") + role + ".md",
                               std::string("You are the ") + role + ". The task: $ARGUMENTS\n");
        }
        sandbox.write_file("project/docs/planning/task.md", "# Add a greeting\n");
        sandbox.write_file("project/docs/reports/impl.md", "# Report\nfirst\n");
        sandbox.write_file("project/docs/reviews/r.md", "# Review\nFAIL: the greeting is missing\n");
        sandbox.write_file("project/docs/reviews/final.md", "# Review\nPASS\n");
        claude->trust(sandbox.state_home());  // the marker directory lies below it
    }

    // One Write of `content` to `path`, the turn's answer after it.
    static ModelApi::Json write_turn(const fs::path& path, const std::string& content) {
        return ModelApi::tool_turn("Write", {{"file_path", path.string()}, {"content", content}}, "Written.");
    }

    // Builds the workspace of `args` and puts its session past the budget (cross_the_budget);
    // `session` is the session's folder.
    void build_past_the_budget(const std::vector<std::string>& args, fs::path& session) {
        const RunResult built = build_workspace(args);
        ASSERT_EQ(built.status, 0) << built.err;
        session = sandbox.session_dir();
        ASSERT_FALSE(session.empty());
        cross_the_budget(session.filename().string());
    }

    // A medium size whose budget three earlier sessions measured, and this session past it.
    void cross_the_budget(const std::string& instance) const {
        const std::string root = project.string();
        tiers::budget::set_size({.root = root, .instance = instance}, "medium");
        tiers::usage::Rows history;
        // A session's spend counts once it has a few turns: three each.
        for (const auto& [other, cost] : std::vector<std::pair<std::string, double>>{{"a", 2.0}, {"b", 4.0}, {"c", 10.0}}) {
            for (int turn = 0; turn < 3; ++turn) {
                history.push_back({{"instance", other}, {"size", "medium"}, {"model", "other"}, {"effort", nullptr},
                                   {"cost", cost / 3}});
            }
        }
        tiers::usage::_append(state::usage_history_path(root), history);
        tiers::usage::_append(state::usage_ledger_path(root, instance),
                              {{{"instance", instance}, {"size", "medium"}, {"model", "other"}, {"effort", nullptr},
                                {"cost", 100.0}}});
    }

    // Presses Enter in `role`'s pane once the journal holds `count` hand-offs to it: in a manual
    // workspace a hand-off only types the prompt, and the user sends it.
    void advance(const fs::path& session, const std::string& role, std::size_t count) {
        ASSERT_NO_FATAL_FAILURE(await_handoffs(session, role, count));
        ASSERT_TRUE(role_pane(role)) << role;
        ASSERT_EQ(run_program({"tmux", "-L", "zembrel", "send-keys", "-t", pane_id, "Enter"}).status, 0);
    }

    // Waits until the journal holds `count` hand-offs to `role`.
    void await_handoffs(const fs::path& session, const std::string& role, std::size_t count) {
        ASSERT_TRUE(eventually([&] {
            std::size_t found = 0;
            for (const auto& entry : records(session, "handoff")) found += entry.value("role", "") == role ? 1 : 0;
            return found >= count;
        }, 300)) << role << "\n" << journal(session);
    }

    std::string journal(const fs::path& session) const {
        return files::read_text((session / "journal.jsonl").string()).value_or("");
    }

    // The journal's records of `event`.
    std::vector<nlohmann::ordered_json> records(const fs::path& session, const std::string& event) const {
        std::vector<nlohmann::ordered_json> found;
        for (auto& entry : files::read_jsonl((session / "journal.jsonl").string())) {
            if (entry.value("event", "") == event) found.push_back(std::move(entry));
        }
        return found;
    }
};

TEST_F(RealClaudeBudgetTest, AnApprovedEscalationOpensANewRunAndTheImplementerRevisesItsOwnReport) {
    fs::path session;
    ASSERT_NO_FATAL_FAILURE(build_past_the_budget(
        {"--tmux", "--template", "trio", "--saver", "--manual", "--no-watchdog", "--ai", "claude-accept-edits"}, session));
    backends::tmux::TmuxBackend backend;
    const backends::PanePtr chief = role_pane("chief");
    ASSERT_TRUE(chief);
    const fs::path report = project / "docs/reports/impl.md";

    // Each conversation's answer picked by its newest prompt, so the panes' order does not matter.
    api->by_prompt({
        {"add a greeting", write_turn(session / "chief.done", "route: implementer\ndocs/planning/task.md\n")},
        {"read docs/planning/task.md from chief", write_turn(session / "implementer.done", "docs/reports/impl.md\n")},
        {"the session budget is projected to be crossed", ModelApi::text_turn("The budget is crossed; asking the user.")},
        {"approved, go on", write_turn(session / "chief.done", "route: reviewer\nsize: large\ndocs/reports/impl.md\n")},
        {"read docs/reports/impl.md from chief", write_turn(session / "reviewer.blocked", "docs/reviews/r.md\n")},
        {"reviewer sent this back - see docs/reviews/r.md", write_turn(report, "# Report\nrevised\n")},
        {"now write your marker", write_turn(session / "implementer.done", "docs/reports/impl.md\n")},
        // A PASS ends the run: the review's path in the run-complete marker.
        {"implementer finished - report at docs/reports/impl.md", write_turn(session / "run.complete", "docs/reviews/final.md\n")},
    });
    ASSERT_TRUE(backend.send_role_prompt("chief", chief, {.text = "add a greeting", .submit = true})) << screen();
    ASSERT_NO_FATAL_FAILURE(advance(session, "implementer", 1));
    ASSERT_NO_FATAL_FAILURE(advance(session, "chief", 1));
    const auto escalation = api->wait_for(
        [](const ModelApi::Json& r) { return ModelApi::has_user_text(r, "the session budget is projected to be crossed"); },
        240);
    ASSERT_TRUE(escalation) << screen() << journal(session);
    EXPECT_TRUE(ModelApi::has_user_text(*escalation, "If they approve, dispatch reviewer with docs/reports/impl.md"));
    // The user approves once the chief has told them.
    ASSERT_TRUE(eventually([&] { return screen().find("asking the user") != std::string::npos; }, 120)) << screen();
    role_pane("chief");
    ASSERT_TRUE(backend.send_role_prompt("chief", chief, {.text = "approved, go on", .submit = true})) << screen();
    ASSERT_NO_FATAL_FAILURE(advance(session, "reviewer", 1));
    ASSERT_NO_FATAL_FAILURE(advance(session, "implementer", 2));
    ASSERT_TRUE(eventually([&] { return files::read_text(report.string()) == "# Report\nrevised\n"; }, 240))
        << journal(session);
    ASSERT_TRUE(role_pane("implementer"));
    ASSERT_TRUE(eventually([&] { return screen().find("esc to interrupt") == std::string::npos; }, 120)) << screen();
    const backends::PanePtr implementer = role_pane("implementer");
    ASSERT_TRUE(backend.send_role_prompt("implementer", implementer, {.text = "now write your marker", .submit = true}))
        << screen();
    ASSERT_NO_FATAL_FAILURE(advance(session, "reviewer", 2));

    ASSERT_TRUE(eventually([&] { return fs::exists(session / "run.complete"); }, 480)) << journal(session);
    EXPECT_EQ(files::read_text(report.string()), "# Report\nrevised\n");
    EXPECT_THAT(journal(session), Not(HasSubstr("guard_denied")));

    std::vector<std::string> handoffs;
    std::vector<std::string> runs;
    for (const auto& entry : records(session, "handoff")) {
        const std::string detail = entry.value("detail", "");
        handoffs.push_back(entry.value("dispatched_by", "") + " -> " + entry.value("role", "") + " " +
                           detail.substr(0, detail.find(':')));
        runs.push_back(entry["run_id"].is_string() ? entry["run_id"].get<std::string>() : "-");
    }
    EXPECT_THAT(handoffs, ElementsAre("chief -> implementer done", "implementer -> chief done", "chief -> reviewer done",
                                      "reviewer -> implementer blocked", "implementer -> reviewer done"));
    // The approved dispatch opened a second run, which went on to its end.
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_NE(runs[0], "-");
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_NE(runs[2], runs[0]);
    EXPECT_NE(runs[2], "-");
    EXPECT_THAT(std::vector<std::string>(runs.begin() + 2, runs.end()), ::testing::Each(runs[2]));
    // The new run cleared the implementer's pane; the reviewer's was cleared when it was handed
    // the report a second time.
    std::vector<std::string> cleared;
    for (const auto& entry : records(session, "cleared")) cleared.push_back(entry.value("role", ""));
    EXPECT_THAT(cleared, ElementsAre("implementer", "reviewer"));
    role_pane("chief");
    EXPECT_TRUE(eventually([&] {
        return pyfmt::collapse_whitespace(screen()).find("[run complete] Reviewer PASSed the run you dispatched") !=
               std::string::npos;
    }, 60)) << screen();
}

// The budget route in the workspace a user opens: the first start's asset sync installs the
// roles' prompts, so each pane's program starts with the session's name, which Claude Code draws
// in its input box's top rule; the default layout. The project is a git repository: the chief's
// brief is a change the program shows in its diff panel while the chief's pane is wide, and once
// the pane is narrowed the program keeps its full-screen layout, where a box that reaches the
// pane's last row has its bottom rule and status line off the screen.
class RealClaudeUsersWorkspaceBudgetTest : public RealClaudeBudgetTest {
protected:
    void SetUp() override {
        RealClaudeBudgetTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::unsetenv("ZEMBREL_SKIP_ASSET_SYNC");
        for (const std::vector<std::string>& git :
             {std::vector<std::string>{"init", "-q"}, {"add", "-A"}, {"commit", "-q", "-m", "start"}}) {
            std::vector<std::string> argv{"git", "-C", project.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
            argv.insert(argv.end(), git.begin(), git.end());
            const RunResult ran = run_program(argv);
            ASSERT_EQ(ran.status, 0) << ran.err;
        }
    }

    // The first journal record of a hand-off to `role` or of one left undelivered ("prompt not
    // delivered to <role>", under the dispatching role), waited for.
    std::optional<nlohmann::ordered_json> handoff_outcome(const fs::path& session, const std::string& role) const {
        std::optional<nlohmann::ordered_json> found;
        eventually([&] {
            for (auto& entry : files::read_jsonl((session / "journal.jsonl").string())) {
                const std::string event = entry.value("event", "");
                if ((event == "handoff" && entry.value("role", "") == role) ||
                    (event == "handoff_undelivered" && entry.value("detail", "").ends_with(" to " + role))) {
                    found = std::move(entry);
                    return true;
                }
            }
            return false;
        }, 300);
        return found;
    }
};

// The implementer's hand-off crosses the budget: the escalation is prefilled into the chief's
// 54x24 pane, where it scrolls under "↑ N more" in a rule that names the session. It counts as
// delivered (journaled, never "undelivered"), and the user's Enter sends it to the model once.
TEST_F(RealClaudeUsersWorkspaceBudgetTest, TheEscalationPrefilledIntoTheChiefsPaneIsDelivered) {
    fs::path session;
    ASSERT_NO_FATAL_FAILURE(build_past_the_budget(
        {"--tmux", "--saver", "--manual", "--no-watchdog", "--ai", "claude-accept-edits"}, session));
    backends::tmux::TmuxBackend backend;
    const backends::PanePtr chief = role_pane("chief");
    ASSERT_TRUE(chief);
    const fs::path brief = project / "docs/planning/brief.md";
    api->by_prompt({
        {"add a greeting", write_turn(brief, "# Brief\nGreet the user.\n")},
        {"now write your marker", write_turn(session / "chief.done", "route: implementer\ndocs/planning/brief.md\n")},
        {"read docs/planning/brief.md from chief", write_turn(session / "implementer.done", "docs/reports/impl.md\n")},
        {"the session budget is projected to be crossed", ModelApi::text_turn("The budget is crossed; asking the user.")},
    });
    const auto chief_idle = [&] {
        role_pane("chief");
        return eventually([&] { return screen().find("esc to interrupt") == std::string::npos; }, 120);
    };
    ASSERT_TRUE(backend.send_role_prompt("chief", chief, {.text = "add a greeting", .submit = true})) << screen();
    ASSERT_TRUE(eventually([&] { return fs::exists(brief); }, 240)) << screen();
    ASSERT_TRUE(chief_idle()) << screen();
    ASSERT_TRUE(backend.send_role_prompt("chief", chief, {.text = "now write your marker", .submit = true})) << screen();
    // Before the implementer starts: the chief's pane made the size the default layout gives it
    // in a workspace of five roles' panes.
    ASSERT_NO_FATAL_FAILURE(await_handoffs(session, "implementer", 1));
    ASSERT_TRUE(role_pane("chief"));
    backends::tmux::cli::run({"resize-window", "-t", pane_id, "-y", "25"});
    backends::tmux::cli::run({"resize-pane", "-t", pane_id, "-x", "54"});
    ASSERT_EQ(pyfmt::strip(backends::tmux::cli::run({"display-message", "-p", "-t", pane_id, "#{pane_width}x#{pane_height}"})),
              "54x24");
    ASSERT_NO_FATAL_FAILURE(advance(session, "implementer", 1));

    const auto outcome = handoff_outcome(session, "chief");
    ASSERT_TRUE(outcome) << screens() << journal(session);
    ASSERT_TRUE(role_pane("chief"));
    const std::string prefilled = screen();
    // Scrolled, under the named rule: the path this test is about.
    EXPECT_THAT(prefilled, HasSubstr(" more \u2500")) << prefilled;
    EXPECT_THAT(prefilled, HasSubstr("-chief \u2500")) << prefilled;
    ASSERT_EQ(outcome->value("event", ""), "handoff") << journal(session) << prefilled;
    EXPECT_EQ(outcome->value("dispatched_by", ""), "implementer") << journal(session);
    EXPECT_THAT(journal(session), Not(HasSubstr("handoff_undelivered")));

    ASSERT_EQ(run_program({"tmux", "-L", "zembrel", "send-keys", "-t", pane_id, "Enter"}).status, 0);
    const std::string escalated = "the session budget is projected to be crossed";
    ASSERT_TRUE(api->wait_for([&](const ModelApi::Json& r) { return ModelApi::has_user_text(r, escalated); }, 120))
        << screen() << journal(session);
    std::size_t received = 0;
    for (const ModelApi::Json& request : api->requests()) {
        const std::vector<std::string> texts = ModelApi::user_texts(request);
        received += ModelApi::is_conversation(request) && !texts.empty() &&
                    texts.back().find(escalated) != std::string::npos;
    }
    EXPECT_EQ(received, 1u);
}

}  // namespace
}  // namespace zembrel::testing
