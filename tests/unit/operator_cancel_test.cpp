/*
 * Cancels a role's turn against a recording backend and checks the backend calls in order, the log
 * lines and the reported outcome. The CancelTest cases call _cancel_role directly on a backend the
 * fixture owns and read its calls afterwards. The CancelCommandTest cases parse a real command
 * line and give the handler a resolver that builds a new backend from the fixture's flags. The
 * handler destroys that backend, so the backend's destructor copies the calls out to the fixture.
 * Flags must be set before a run and stay set for later runs in the same test.
 */
#include "zembrel/operator/cancel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/notifying_backend.hpp"
#include "support/sandbox.hpp"
#include "zembrel/cli/command.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::operator_ {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::NotifyingBackend;
using testing::SandboxTest;

// Records which agent each pane operation was given, and can fail when asked to find a pane.
class CancelBackend : public NotifyingBackend {
public:
    // One entry per interrupt, new session or prompt, in call order, with "-" where the call named
    // no agent.
    std::vector<std::string> agents;
    bool fail_lookup = false;
    // Where the calls are kept once the backend is gone (the handler owns the backend it asked for).
    std::vector<std::string>* kept_calls = nullptr;

    // The base class's calls are still alive here, because a derived destructor body runs before
    // the base is destroyed. The target vector must outlive the backend, and the assignment
    // replaces what an earlier backend left in it.
    ~CancelBackend() override {
        if (kept_calls != nullptr) *kept_calls = calls;
    }

    backends::PanePtr find_role_pane(const backends::FindRolePaneArgs& args) override {
        // Throws before the base class is reached, so a failed lookup leaves no entry of its own
        // in calls.
        if (fail_lookup) throw BackendUnavailableError("tmux command timed out after 5.0s: tmux list-panes");
        return NotifyingBackend::find_role_pane(args);
    }
    bool interrupt_pane(const backends::PanePtr& pane, const backends::AgentName& agent) override {
        agents.push_back(agent.value_or("-"));
        return NotifyingBackend::interrupt_pane(pane, agent);
    }
    bool send_new(const backends::PanePtr& pane, const backends::AgentName& agent) override {
        agents.push_back(agent.value_or("-"));
        return NotifyingBackend::send_new(pane, agent);
    }
    bool send_role_prompt(const std::string& role, const backends::PanePtr& pane,
                          const backends::SendRolePromptArgs& args) override {
        agents.push_back(args.agent.value_or("-"));
        return NotifyingBackend::send_role_prompt(role, pane, args);
    }
};

class CancelTest : public SandboxTest {
protected:
    // Only the reviewer gets a pane. A test that needs the lookup to find nothing clears
    // role_panes itself.
    CancelTest() { backend.role_panes = {{"reviewer", backend.first_pane()}}; }

    // Passes the text on unchanged, so a test can tell no text (nullopt) from an empty one.
    CancelOutcome cancel(std::optional<std::string> text, bool keep_context = false) {
        return _cancel_role(backend, {.root = "/p", .instance = "run-1", .role = "reviewer", .text = std::move(text),
                                      .keep_context = keep_context});
    }

    // The backend calls after the lookup.
    std::vector<std::string> pane_calls() const {
        // Skips the first entry, which is the lookup. At least one call must have been recorded,
        // since begin() + 1 is undefined on an empty vector; a lookup that finds no pane is still
        // recorded and meets this.
        return std::vector<std::string>(backend.calls.begin() + 1, backend.calls.end());
    }

    CancelBackend backend;
    const LogCapture logs;
};

TEST_F(CancelTest, StopsClearsPromptsAndFocusesInThatOrder) {
    // Both optional steps are asked for here: there is a text, and keep_context stays false. The
    // interrupt has to come first because anything sent during a running turn would queue behind
    // it.
    EXPECT_EQ(cancel("Drop the cache work; fix the login bug instead."),
              (CancelOutcome{.stopped = true, .cleared = true, .re_prompted = true}));
    EXPECT_EQ(backend.calls.front(), "find_role_pane /p reviewer run-1");
    // The fresh session empties the input of what the interrupted turn may have left there.
    EXPECT_THAT(pane_calls(), ElementsAre("interrupt_pane A", "send_new A",
                                          "send_role_prompt reviewer A submit Drop the cache work; fix the login bug instead.",
                                          "activate_pane A"));
    EXPECT_EQ(logs.count("'reviewer' stopped and cleared and re-prompted."), 1u);
}

TEST_F(CancelTest, TheReportNamesOnlyTheStepsThatHappened) {
    // The first two fields are the request, the next two are how the backend answers, and the last
    // two are what must come out of it.
    struct Case {
        std::optional<std::string> text;
        bool keep_context;
        bool new_session_started;
        bool prompt_delivered;
        std::string report;
        CancelOutcome outcome;
    };
    // The fourth row fails at both optional steps: the new session does not start and the prompt
    // is not delivered, so only stopped remains true although both were tried. The second row
    // shows that an empty text counts as no instruction and does not set re_prompted.
    const std::vector<Case> cases = {
        {std::nullopt, true, true, true, "'reviewer' stopped.", {.stopped = true}},
        {"", false, true, true, "'reviewer' stopped and cleared.", {.stopped = true, .cleared = true}},
        // The agent never became ready for the fresh session: not "cleared".
        {std::nullopt, false, false, true, "'reviewer' stopped.", {.stopped = true}},
        {"Do this instead.", false, false, false, "'reviewer' stopped.", {.stopped = true}},
        {"Do this instead.", true, true, true, "'reviewer' stopped and re-prompted.", {.stopped = true, .re_prompted = true}},
        {"Do this instead.", false, true, false, "'reviewer' stopped and cleared.", {.stopped = true, .cleared = true}},
    };
    for (const Case& c : cases) {
        // A new backend for each row, so the call counts below start from zero.
        CancelBackend fresh;
        fresh.role_panes = {{"reviewer", fresh.first_pane()}};
        fresh.new_session_started = c.new_session_started;
        fresh.prompt_delivered = c.prompt_delivered;
        // Captures this row's lines separately, which lets the counts below be exactly 0 or 1.
        const LogCapture case_logs;
        const CancelOutcome outcome = _cancel_role(
            fresh, {.root = "/p", .role = "reviewer", .text = c.text, .keep_context = c.keep_context});
        EXPECT_EQ(outcome, c.outcome) << c.report;
        // The shared prefix is counted as well as the full report, so a second, different report
        // line for the same cancel would fail. The full stop in each report matters too:
        // "'reviewer' stopped." does not match "'reviewer' stopped and cleared."
        EXPECT_EQ(case_logs.count("'reviewer' stopped"), 1u) << c.report;
        EXPECT_EQ(case_logs.count(c.report), 1u) << c.report;
        // True for the fourth and sixth rows. The first row has no text, so there is nothing to
        // lose.
        const bool prompt_lost = c.text && !c.text->empty() && !c.prompt_delivered;
        EXPECT_EQ(case_logs.count("The replacement instruction was not confirmed sent to 'reviewer'"), prompt_lost ? 1u : 0u)
            << c.report;
        // The pane is focused last even when the new session or the prompt failed.
        EXPECT_EQ(fresh.calls.back(), "activate_pane A") << c.report;
        // A new session that fails to start still counts as one attempt; only keep_context leaves
        // the call out.
        EXPECT_EQ(fresh.calls_starting("send_new").size(), c.keep_context ? 0u : 1u) << c.report;
        // The input is cleared only when an instruction goes into the old conversation: a fresh
        // session empties it itself.
        const bool into_old = c.text && !c.text->empty() && (c.keep_context || !c.new_session_started);
        EXPECT_EQ(fresh.calls_starting("reset_input").size(), into_old ? 1u : 0u) << c.report;
        // Counts attempts, not deliveries, so the rows with a lost prompt expect one call as well.
        EXPECT_EQ(fresh.calls_starting("send_role_prompt").size(), c.text && !c.text->empty() ? 1u : 0u) << c.report;
    }
}

TEST_F(CancelTest, NothingIsSentWithoutAPaneOrWhileTheTurnStillRuns) {
    backend.role_panes.clear();
    // A default CancelOutcome has all three steps false.
    EXPECT_EQ(cancel("Do this instead."), CancelOutcome{});
    EXPECT_THAT(pane_calls(), IsEmpty());
    EXPECT_EQ(logs.count("No pane found for role 'reviewer' in workspace '/p'."), 1u);

    backend.role_panes = {{"reviewer", backend.first_pane()}};
    // The interrupt is still sent, but the backend now answers that the turn did not stop.
    backend.interrupted = false;
    // Without this the skipped first entry would be the lookup of the previous cancel, and this
    // cancel's own lookup would show up among the pane calls.
    backend.calls.clear();
    EXPECT_EQ(cancel("Do this instead."), CancelOutcome{});
    // A turn that may still be running ends the cancel at once: no reset, no new session, no
    // prompt, and not even a change of focus.
    EXPECT_THAT(pane_calls(), ElementsAre("interrupt_pane A"));
    EXPECT_EQ(logs.count("Could not confirm 'reviewer' stopped - it is still running its current turn, and anything sent "
                         "now would queue behind it. Nothing was sent. Interrupt the pane yourself (Escape) and retry."),
              1u);
}

TEST_F(CancelTest, EveryStepGetsTheAgentTheTemplatePinsToTheRole) {
    sandbox.install_fake("claude");
    sandbox.install_fake("codex");
    // The default differs from the agent pinned below, so a step that fell back to it would record
    // "claude" and fail the test.
    sandbox.write_file("home/.config/zembrel/config.toml", "[agent]\ndefault = \"claude\"\n");
    sandbox.write_file("home/.config/zembrel/templates.toml",
                       "[templates.mixed]\nlayout = \"main_left_grid_right\"\nroles = [\"planner\", \"reviewer\"]\n"
                       "entry_role = \"planner\"\n[templates.mixed.agents]\nreviewer = \"codex\"\n");
    backend.template_name = "mixed";
    cancel("Do this instead.");
    // One entry each for the interrupt, the new session and the prompt.
    EXPECT_THAT(backend.agents, ElementsAre("codex", "codex", "codex"));

    backend.agents.clear();
    backend.template_name = "no-such-template";
    cancel(std::nullopt, true);
    // An unknown template gives the backend no agent at all rather than the configured default.
    // Keeping the context and sending no text leaves the interrupt as the only recorded step,
    // hence one entry.
    EXPECT_THAT(backend.agents, ElementsAre("-"));
}

// The handler, with the backend the resolver hands out.
class CancelCommandTest : public SandboxTest {
protected:
    // Returns the status of an ExitRequest. Parsing happens outside the try block, so a command
    // line the parser rejects is not turned into a status here.
    int run(const std::vector<std::string>& args) {
        const argparse::Namespace parsed = cli::build_parser().parse_args(args);
        try {
            return _run_cancel_command(parsed, [this](bool force_tmux, bool force_cmux, bool hub) -> std::unique_ptr<backends::TerminalBackend> {
                asked = {force_tmux, force_cmux};
                asked_hub = hub;
                auto made = std::make_unique<CancelBackend>();
                made->role_panes = {{"reviewer", made->first_pane()}};
                made->fail_lookup = fail_lookup;
                made->interrupted = interrupted;
                made->prompt_delivered = prompt_delivered;
                // Points at the fixture's own vector, which is still there when the handler drops
                // the backend.
                made->kept_calls = &calls;
                ++made_count;
                return made;
            });
        } catch (const ExitRequest& request) {
            return request.status;
        }
    }

    // The tmux and cmux flags of the latest resolver call, in that order. A run refused before the
    // resolver is asked leaves the earlier values standing.
    std::pair<bool, bool> asked{};
    bool asked_hub = false;
    std::vector<std::string> calls;  // the last backend's
    // Shows whether a run got as far as asking for a backend.
    int made_count = 0;
    bool fail_lookup = false;
    bool interrupted = true;
    bool prompt_delivered = true;
    const LogCapture logs;
};

TEST_F(CancelCommandTest, TheWorkspaceIsTheGivenFolderElseThePanesOriginElseItsRoot) {
    ::setenv("ZEMBREL_ORIGIN_ROOT", "/work/origin", 1);
    ::setenv("ZEMBREL_ROOT", "/work/tree", 1);
    ::setenv("ZEMBREL_INSTANCE", "run-1", 1);
    EXPECT_EQ(run({"cancel", "reviewer", "--tmux"}), 0);
    // Through the handler the lookup is the second recorded call, not the first as in a direct
    // _cancel_role. The origin wins although ZEMBREL_ROOT is set as well.
    EXPECT_EQ(calls.at(1), "find_role_pane /work/origin reviewer run-1");
    EXPECT_EQ(asked, std::make_pair(true, false));

    // The given folder is normalised before use: "/work/x/../given//" becomes "/work/given". Both
    // options also win over the environment, which still says run-1.
    EXPECT_EQ(run({"cancel", "reviewer", "--root", "/work/x/../given//", "--instance", "run-2"}), 0);
    EXPECT_EQ(calls.at(1), "find_role_pane /work/given reviewer run-2");

    ::setenv("ZEMBREL_ORIGIN_ROOT", "", 1);
    // An origin set to the empty string counts as not set, so the root is taken from ZEMBREL_ROOT,
    // and without --instance the environment's run-1 applies again.
    EXPECT_EQ(run({"cancel", "reviewer", "--cmux"}), 0);
    EXPECT_EQ(calls.at(1), "find_role_pane /work/tree reviewer run-1");
    EXPECT_EQ(asked, std::make_pair(false, true));
}

// From a shell outside the workspace nothing names the backend, and only the session's panes tell
// a hub's: a worker state file in the session directory, which anyone may leave there, does not
// make the session a hub's nor its role a worker to stop (no panes here, so no hub).
TEST_F(CancelCommandTest, AWorkerStateFileInTheSessionDoesNotMakeItAHubs) {
    ::unsetenv("ZEMBREL_TERMINAL");
    const std::string workers = state::session_marker_dir("/p", "run-1") + "/workers";
    files::make_dirs(workers);
    // Claims a running worker for the very role that has a pane, so the cancel below has to
    // succeed through the pane and not through this file.
    files::write_text(workers + "/reviewer.json", "{\"pid\": 1234, \"status\": \"running\"}");
    files::write_text(workers + "/planner.json", "{}");
    EXPECT_EQ(run({"cancel", "reviewer", "--root", "/p", "--instance", "run-1"}), 0);  // the reviewer's pane
    EXPECT_FALSE(asked_hub);
    EXPECT_EQ(run({"cancel", "planner", "--root", "/p", "--instance", "run-1"}), 1);  // no such pane in the double
    EXPECT_FALSE(asked_hub);
}

TEST_F(CancelCommandTest, TheExitStatusSaysWhetherWhatWasAskedHappened) {
    EXPECT_EQ(run({"cancel", "reviewer", "Do this instead.", "--root", "/p"}), 0);
    prompt_delivered = false;
    EXPECT_EQ(run({"cancel", "reviewer", "Do this instead.", "--root", "/p"}), 1);
    // The prompt is still set to fail, but no text was given, so nothing that was asked for went
    // wrong.
    EXPECT_EQ(run({"cancel", "reviewer", "--root", "/p"}), 0);
    interrupted = false;
    EXPECT_EQ(run({"cancel", "reviewer", "--root", "/p"}), 1);
}

TEST_F(CancelCommandTest, ABackendErrorIsReportedAsAFailedCancelAndABadInstanceIsRefusedFirst) {
    fail_lookup = true;
    // run catches only ExitRequest, so a status of 1 proves that the handler itself turned the
    // backend's exception into an exit.
    EXPECT_EQ(run({"cancel", "reviewer", "--root", "/p"}), 1);
    EXPECT_EQ(logs.count("Cancel failed for role 'reviewer'"), 1u);
    EXPECT_EQ(logs.count("tmux command timed out after 5.0s"), 1u);

    ::setenv("ZEMBREL_INSTANCE", "../other", 1);
    EXPECT_EQ(run({"cancel", "reviewer", "--root", "/p"}), 1);
    // Still the one backend from the first run: the instance is checked before the resolver is
    // called.
    EXPECT_EQ(made_count, 1);
    EXPECT_EQ(logs.count("Invalid instance name '../other'"), 1u);
}

}  // namespace
}  // namespace zembrel::operator_
