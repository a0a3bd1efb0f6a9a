/*
 * Pins down the parts of `Agent` that an adapter inherits: the default answers of its optional
 * methods, and the free function `degradations`, which turns missing capabilities into lines for
 * the user. A stub fills in the pure virtual methods with empty answers, so whatever a test reads
 * back beyond those comes from the base class or from the capabilities handed in. The tests start
 * either from nearly empty capabilities or from `complete()`, which lacks nothing, and switch off
 * one field at a time. Expected texts are compared word for word and in order, so rewording or
 * reordering a line in the base means changing it here too.
 */
#include "zembrel/agents/base.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "zembrel/support/errors.hpp"

namespace zembrel::agents {
namespace {

using ::testing::ElementsAre;

// An adapter that keeps every default and answers with the capabilities it is given.
class StubAgent : public Agent {
public:
    // The stub owns its capabilities and name, and `name()` and `capabilities()` hand out views of
    // these members, so their results are valid only as long as the stub lives. `extra` becomes
    // the adapter's own lines, which `degradations` puts after the general ones.
    explicit StubAgent(AgentCapabilities caps, std::string name = "stub", std::vector<std::string> extra = {})
        : caps_(std::move(caps)), name_(std::move(name)), extra_(std::move(extra)) {}

    std::string_view name() const override { return name_; }
    const AgentCapabilities& capabilities() const override { return caps_; }
    bool is_installed() const override { return false; }
    std::string launch_command(std::string_view, std::string_view base, const LaunchOptions&) const override {
        return std::string(base);
    }
    std::string prompt_prefix(std::string_view, const std::optional<std::string>&) const override { return ""; }
    std::set<std::string> write_tools() const override { return {}; }
    std::string write_path(const Json&) const override { return ""; }
    std::vector<std::string> install_hooks() const override { return {}; }
    std::vector<std::string> uninstall_hooks() const override { return {}; }
    int emit_denial(std::string_view, std::ostream&, std::ostream&) const override { return 0; }
    std::vector<std::string> extra_degradations() const override { return extra_; }

private:
    AgentCapabilities caps_;
    std::string name_;
    std::vector<std::string> extra_;
};

// Capabilities with nothing to report: a test that changes one field of the result sees just the
// line that field causes. A new capability that adds a line when absent has to be filled in here,
// or the empty-list check below fails.
AgentCapabilities complete() {
    return {.persona_injection = "flag",
            .read_only_enforcement = "hook",
            .stop_hook = true,
            .pre_tool_use_hook = true,
            .session_naming = true,
            .ready_marker = ">",
            .submit_settle_seconds = 0.3,
            .external_inbox = "socket",
            .launch_isolation = true,
            .headless = true,
            .turn_lifecycle = true,
            .inline_progress = true,
            .retune = true};
}

TEST(AgentDegradations, AnAgentLackingEverythingGetsElevenLinesInOrderThenItsOwn) {
    // Fields left out here, such as `stop_hook` and `headless`, keep their defaults, and the
    // expected lines show that those defaults mean "lacking". `submit_settle_seconds` is left out
    // as well but has no line, since it isn't a feature an agent can miss.
    const StubAgent agent({.persona_injection = "prefill",
                           .read_only_enforcement = "none",
                           .ready_marker = ">",
                           .external_inbox = "none",
                           .launch_isolation = false},
                          "codex", {"codex: one more thing."});
    EXPECT_THAT(
        degradations(agent),
        ElementsAre(
            "codex: persona is prefilled into the first message, not baked into a system prompt.",
            "codex: panes are not labelled with a session name.",
            "codex: no PreToolUse hook - the read-only guard is not enforced.",
            "codex: no Stop hook - pipeline handoff is not automatic.",
            "codex: no read-only enforcement mechanism available.",
            "codex: no cross-session inbox - ad hoc messages land as pane input.",
            "codex: panes are not isolated from the user's global CLI customisation - no equivalent of Claude's "
            "--setting-sources/--strict-mcp-config exists for this agent.",
            "codex: no verified headless mode - a hub template can't run this agent on a worker role.",
            "codex: no turn-lifecycle hooks - pane state is inferred from the screen, so a long thinking turn can "
            "read as a stall.",
            "codex: no inline-progress channel - a hub workspace's entry pane falls back to typed digests instead of "
            "live activity.",
            "codex: no in-session retune - a --saver tier change is applied on the pane's next fresh dispatch, not "
            "to the running one.",
            "codex: one more thing."));
}

TEST(AgentDegradations, AnAgentLackingNothingGetsNoLineAndOneLackGivesOneLine) {
    EXPECT_TRUE(degradations(StubAgent(complete())).empty());

    // A single field is turned off in an otherwise full set, which ties the retune line to
    // `retune` alone. The name at the start of the line is the stub's default, "stub".
    AgentCapabilities caps = complete();
    caps.retune = false;
    EXPECT_THAT(degradations(StubAgent(caps)),
                ElementsAre("stub: no in-session retune - a --saver tier change is applied on the pane's next fresh "
                            "dispatch, not to the running one."));
}

TEST(AgentModelId, TakesTheWordAfterTheFirstModelFlag) {
    const StubAgent agent(complete());
    struct Case {
        std::string command;
        std::optional<std::string> model;
    };
    // The command is split into words as a shell would do it, so `'big model'` is one word. The
    // word after the first `--model` is taken whatever it is, even `--effort`; a trailing
    // `--model` has no word after it, and `--model=opus` is a different word from `--model`, so
    // both give no model.
    const Case cases[] = {
        {"claude --model opus --effort high", "opus"},
        {"claude --model --effort high", "--effort"},
        {"claude --model 'big model' -x", "big model"},
        {"claude --model a --model b", "a"},
        {"claude --model", std::nullopt},
        {"claude --effort high", std::nullopt},
        {"claude --model=opus", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(agent.model_id(c.command), c.model) << c.command;
    // An unclosed quote makes the command impossible to split, which raises an error rather than
    // reading as "no model".
    EXPECT_THROW(agent.model_id("claude --model 'open"), InvalidValue);
}

TEST(AgentDefaults, AnswerThatTheAgentLacksTheFeature) {
    const StubAgent agent(complete(), "codex");
    try {
        agent.headless_command("planner", "codex", "hi", {.session_id = "s"});
        // `FAIL()` returns from the test, so the checks below don't run if the call comes back
        // normally. An exception of another type isn't caught here and fails the test as well.
        FAIL() << "headless_command of the base must fail";
    } catch (const NotImplemented& error) {
        EXPECT_STREQ(error.what(), "codex has no headless mode (capabilities.headless is False)");
    }

    HubEntryLaunch first = agent.hub_entry_launch("/p");
    EXPECT_EQ(first, HubEntryLaunch{});
    // Changing the returned launch must not reach the next caller, which would happen if the base
    // handed out one shared default object. The second call therefore has to come back with an
    // empty environment.
    first.environment["X"] = "1";
    EXPECT_TRUE(agent.hub_entry_launch("/p").environment.empty());

    // The stub's `write_path` answers "" for every input, and the default `write_paths` gives a
    // list holding that one empty string, not an empty list. Callers have to expect an empty path
    // in it.
    EXPECT_THAT(agent.write_paths(Json::object()), ElementsAre(""));
    EXPECT_EQ(agent.new_session_text(), "/new");
    EXPECT_EQ(agent.ready_marker(), ">");
    // These are phrases that the Claude adapter does recognise, so the false and empty answers
    // show that the base reads nothing into screen text by itself.
    EXPECT_FALSE(agent.is_busy("esc to interrupt"));
    EXPECT_FALSE(agent.user_interrupted("Interrupted"));
    EXPECT_EQ(agent.usage_limit("usage limit reached"), std::nullopt);
    EXPECT_EQ(agent.turn_verdict("Stop"), std::nullopt);
    EXPECT_EQ(agent.usage_since({.session_id = "s"}), std::nullopt);
    EXPECT_TRUE(agent.retune_text("m", "e").empty());
    EXPECT_EQ(agent.list_models(), std::nullopt);
}

}  // namespace
}  // namespace zembrel::agents
