/*
 * Looks agents up by name, environment and default, detects which agent programs are installed,
 * and pins some fixed facts of the Codex and Cursor agents. The first two tests run in the
 * SandboxTest fixture because they change the environment and the set of programs that can be
 * found. The last needs neither and builds its agents directly.
 */
#include "zembrel/agents/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include "support/sandbox.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/agents/codex.hpp"
#include "zembrel/agents/cursor.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SandboxTest;

// Turns a failed lookup into its message so that tests can compare the full text. A lookup that
// succeeds gives "(no error)", which makes such a comparison fail.
std::string unknown(std::optional<std::string_view> name) {
    try {
        get_agent(name);
    } catch (const InvalidValue& error) {
        return error.what();
    }
    return "(no error)";
}

TEST_F(SandboxTest, GetAgentChoosesByNameThenEnvironmentThenDefault) {
    EXPECT_EQ(get_agent()->name(), "claude");
    EXPECT_NE(dynamic_cast<ClaudeAgent*>(get_agent().get()), nullptr);

    ::setenv("ZEMBREL_AGENT", "codex", 1);
    // An empty name counts as no name, so the variable decides. On the next line an explicit name
    // beats the same variable.
    EXPECT_NE(dynamic_cast<CodexAgent*>(get_agent("").get()), nullptr);
    EXPECT_NE(dynamic_cast<CursorAgent*>(get_agent("cursor").get()), nullptr);
    ::setenv("ZEMBREL_AGENT", "", 1);
    // An empty variable counts as unset.
    EXPECT_EQ(get_agent()->name(), "claude");

    // Names match exactly: neither case nor surrounding spaces are forgiven, and a name from the
    // environment gets the same check.
    EXPECT_EQ(unknown("Claude"), "Unknown agent 'Claude'. Known agents: claude, cursor, codex");
    ::setenv("ZEMBREL_AGENT", "gemini", 1);
    EXPECT_EQ(unknown(std::nullopt), "Unknown agent 'gemini'. Known agents: claude, cursor, codex");
    EXPECT_EQ(unknown(" claude"), "Unknown agent ' claude'. Known agents: claude, cursor, codex");

    // Both results are held at once, so different addresses prove that each lookup made its own
    // object.
    const auto first = get_agent("claude");
    const auto second = get_agent("claude");
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->capabilities(), second->capabilities());
}

TEST_F(SandboxTest, DetectsInstalledAgentsInPriorityOrder) {
    // Hiding all three first keeps programs really installed on the machine out of the result.
    for (const char* program : {"claude", "cursor-agent", "codex"}) sandbox.hide_program(program);
    EXPECT_THAT(detect_usable_agents(), IsEmpty());
    // Installed in the reverse of the expected order, which shows that installation order has no
    // effect.
    sandbox.install_fake("codex");
    sandbox.install_fake("claude");
    EXPECT_THAT(detect_usable_agents(), ElementsAre("claude", "codex"));
    sandbox.install_fake("cursor-agent");
    EXPECT_THAT(detect_usable_agents(), ElementsAre("claude", "cursor", "codex"));
}

TEST(AgentStubs, CodexAndCursorCarryTheirCapabilitiesAndNotes) {
    EXPECT_EQ(degradations(CursorAgent()).size(), 8u);
    EXPECT_EQ(degradations(CursorAgent()).back(),
              "cursor: the Stop hook only fires in the interactive TUI - a headless run would not hand off.");
    EXPECT_EQ(degradations(CodexAgent()).size(), 11u);
    EXPECT_EQ(CodexAgent().ready_marker(), "\u203a");
    EXPECT_EQ(CodexAgent().launch_command("planner", "codex -m m", {}), "codex -m m");
    // Asking for read-only leaves this command unchanged.
    EXPECT_EQ(CursorAgent().launch_command("planner", "cursor-agent --force", {.read_only = true}), "cursor-agent --force");
}

}  // namespace
}  // namespace zembrel::agents
