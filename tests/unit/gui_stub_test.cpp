/*
 * Checks a backend that takes the place of a terminal without driving one. Its run throws
 * GuiDeferredError, the operations listed in the second test throw NotImplementedError, and the
 * calls in the third answer false or empty. Each test builds its own backend, so they share no
 * state and can run in either order.
 */
#include "zembrel/backends/gui_stub.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/recording_backend.hpp"

namespace zembrel::backends {
namespace {

TEST(GuiStubBackend, RunRefusesWithoutCallingTheEntry) {
    GuiStubBackend backend;
    bool called = false;
    try {
        backend.run([&](TerminalBackend&) { called = true; });
        // FAIL returns from the test, so the check of `called` below is reached only through the
        // catch. An exception of another type leaves the test and fails it there.
        FAIL() << "run returned";
    } catch (const GuiDeferredError& error) {
        // The literal is split after \xa7 because a hex escape takes in every hex digit that
        // follows, and the 8 of "8.4" would become part of it.
        EXPECT_STREQ(error.what(),
                     "not available in zembrel-gui panes yet (GuiBackend, ADR 2026-09-09 \xc2\xa7"
                     "8.4 step 6); use the app's zembrel-msg shim");
    }
    EXPECT_FALSE(called);
}

TEST(GuiStubBackend, EveryOperationWithoutDefaultIsAPlaceholder) {
    GuiStubBackend backend;
    TerminalBackend& base = backend;
    const PanePtr pane = std::make_shared<const testing::RecordedPane>("A");
    const WorkspaceRef workspace{.marker = "/p"};
    // The lambdas hold references to the locals above and run only in the loop below. An operation
    // added to the interface is covered only once it has an entry here.
    const std::vector<std::function<void()>> operations{
        [&] { base.find_workspace("/p"); },
        [&] { base.list_windows(); },
        [&] { base.find_role_pane({.marker = "/p", .role = "planner"}); },
        [&] { base.each_pane(workspace); },
        [&] { base.activate_pane(pane); },
        [&] { base.send_role_prompt("planner", pane, {.text = "x", .submit = true}); },
        [&] { base.send_new(pane); },
        [&] { base.get_auto_handoff(workspace); },
        [&] { base.get_lazy(workspace); },
        [&] { base.get_template_name(workspace); },
        [&] { base.get_run_doc(workspace); },
        [&] { base.set_run_doc(workspace, "doc.md", 1.0); },
        [&] { base.get_run_id(workspace); },
        [&] { base.set_run_id(workspace, "r"); },
        [&] { base.close_window_if_empty(std::make_shared<const testing::RecordedWindow>("i")); },
        [&] { base.split_pane(pane, {.vertical = true}); },
        [&] { base.run_shell(pane, "ls"); },
        [&] { base.check_pane_stall(pane, {.role = "planner", .previous = std::nullopt, .now = 0, .stall_after_seconds = 1}); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        // The trace prints the zero-based place in the list: 6 is send_new.
        SCOPED_TRACE(i);
        try {
            operations[i]();
            // Unlike FAIL, this does not end the test, so one run reports every operation that
            // returned.
            ADD_FAILURE() << "operation returned";
        } catch (const NotImplementedError& error) {
            EXPECT_STREQ(error.what(), "GuiStubBackend is a step-1 placeholder");
        }
    }
}

TEST(GuiStubBackend, KeepsTheInterfaceDefaultsAndIsRecognisedByType) {
    std::unique_ptr<TerminalBackend> backend = std::make_unique<GuiStubBackend>();
    const PanePtr pane = std::make_shared<const testing::RecordedPane>("A");
    EXPECT_FALSE(backend->interrupt_pane(pane));
    EXPECT_FALSE(backend->reset_input(pane));
    EXPECT_FALSE(backend->retune_role("planner", pane, {.model = "m", .effort = std::nullopt}));
    EXPECT_FALSE(backend->backend_name().has_value());
    EXPECT_NE(dynamic_cast<GuiStubBackend*>(backend.get()), nullptr);

    testing::RecordingBackend other;
    // The cast to the base first gives the same static type as above, so the two checks differ
    // only in the object behind the pointer.
    EXPECT_EQ(dynamic_cast<GuiStubBackend*>(static_cast<TerminalBackend*>(&other)), nullptr);
}

}  // namespace
}  // namespace zembrel::backends
