#include "zembrel/handoff/marker_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/notifying_backend.hpp"
#include "support/sandbox.hpp"

namespace zembrel::handoff {
namespace {

namespace fs = std::filesystem;

class MarkerStateTest : public testing::SandboxTest {
protected:
    std::string root() const { return (sandbox.root() / "project").string(); }
    std::string done(const std::string& role = "implementer") const { return state::done_marker_path(root(), role, "i1"); }
    std::string blocked(const std::string& role = "implementer") const {
        return state::blocked_marker_path(root(), role, "i1");
    }
    static void write(const std::string& path, const std::string& text, std::optional<double> mtime = std::nullopt) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        if (mtime) set_mtime(path, *mtime);
    }
    static void set_mtime(const std::string& path, double seconds) {
        const timespec when{.tv_sec = static_cast<time_t>(seconds),
                            .tv_nsec = static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
};

TEST_F(MarkerStateTest, FreshnessFollowsTheCoveringRule) {
    EXPECT_EQ(_read_fresh_marker(done()), std::nullopt);
    write(done(), "  docs/design/x.md \n", 1000.0);
    EXPECT_EQ(_read_fresh_marker(done()), "docs/design/x.md");
    write(done() + ".handed-off", "", 1000.0);  // equal times: covered
    EXPECT_EQ(_read_fresh_marker(done()), std::nullopt);
    EXPECT_TRUE(_marker_present_and_handed(done()));
    set_mtime(done(), 1000.5);  // a newer write of the marker
    EXPECT_EQ(_read_fresh_marker(done()), "docs/design/x.md");
    EXPECT_FALSE(_marker_present_and_handed(done()));

    fs::create_directories(blocked());  // a directory is no marker
    EXPECT_EQ(_read_fresh_marker(blocked()), std::nullopt);
    write(done("planner"), "bad \xff byte");
    EXPECT_EQ(_read_fresh_marker(done("planner")), "bad \xef\xbf\xbd byte");
}

TEST_F(MarkerStateTest, MarkingTouchesTheStateFileEvenWhenItExists) {
    write(done(), "x", 1000.0);
    write(done() + ".handed-off", "", 10.0);
    _mark_handed_off(done());
    EXPECT_TRUE(_marker_present_and_handed(done()));
    EXPECT_FALSE(_already_nagged(done()));
    _mark_nagged(done("chief"));
    EXPECT_TRUE(_already_nagged(done("chief")));
    _clear_nag(done("chief"));
    EXPECT_FALSE(_already_nagged(done("chief")));
}

TEST_F(MarkerStateTest, RetirementTakesOnlyHandedOffMarkersWithTheirStateFiles) {
    write(done(), "d", 1000.0);
    const auto suffixes = {".handed-off", ".notified", ".nagged", ".budget-checked"};
    for (const char* suffix : suffixes) write(done() + suffix, "", 1001.0);
    write(blocked(), "b", 2000.0);
    write(blocked() + ".handed-off", "", 1000.0);
    write(state::done_marker_path(root(), "reviewer", "i1") + ".handed-off", "");  // orphan
    _retire_handed_markers(root(), "implementer", "i1");
    EXPECT_FALSE(fs::exists(done()));
    for (const char* suffix : suffixes) EXPECT_FALSE(fs::exists(done() + suffix));
    EXPECT_TRUE(fs::exists(blocked()));
    EXPECT_TRUE(fs::exists(blocked() + ".handed-off"));
    _retire_handed_markers(root(), "reviewer", "i1");
    EXPECT_TRUE(fs::exists(state::done_marker_path(root(), "reviewer", "i1") + ".handed-off"));
}

TEST_F(MarkerStateTest, TerminalStateIsNotifiedOncePerWriteOfTheMarker) {
    testing::NotifyingBackend backend;
    const Context ctx{.backend = backend, .root = root(), .instance = "i1"};
    write(done(), "x", 1000.0);
    _notify_terminal_state(ctx, "implementer", done(), "done");
    _notify_terminal_state(ctx, "implementer", done(), "done");
    ASSERT_EQ(backend.notifications.size(), 1u);
    EXPECT_EQ(backend.notifications[0].title, "zembrel: implementer done");
    EXPECT_EQ(backend.notifications[0].message, "'implementer' done in workspace " + root() + ".");
    EXPECT_EQ(backend.notifications[0].marker, root());
    set_mtime(done(), 9e9);  // written again
    _notify_terminal_state(ctx, "implementer", done(), "done");
    EXPECT_EQ(backend.notifications.size(), 2u);
}

TEST_F(MarkerStateTest, LeftAnyMarkerAndForwardWork) {
    EXPECT_FALSE(_left_any_marker(root(), "implementer", "i1"));
    EXPECT_TRUE(has_unhanded_forward_work(root(), "implementer", "i1"));
    write(done(), "   \n");  // white space only: no marker
    EXPECT_FALSE(_left_any_marker(root(), "implementer", "i1"));
    write(blocked(), "docs/x.md");
    EXPECT_TRUE(_left_any_marker(root(), "implementer", "i1"));
    EXPECT_FALSE(has_unhanded_forward_work(root(), "implementer", "i1"));

    EXPECT_FALSE(has_unhanded_forward_work(root(), "chief", "i1"));
    EXPECT_FALSE(has_unhanded_forward_work(root(), "reviewer", "i1"));
    EXPECT_FALSE(has_unhanded_forward_work(root(), "nobody", "i1"));
    write(state::conductor_run_marker_path(root(), "i1"), "");
    EXPECT_TRUE(has_unhanded_forward_work(root(), "reviewer", "i1"));
    write(state::run_complete_marker_path(root(), "i1"), "docs/reviews/r.md");
    EXPECT_FALSE(has_unhanded_forward_work(root(), "reviewer", "i1"));
}

TEST_F(MarkerStateTest, UndeliveredHandoffNeedsAnOldMarkerWithoutAnyHandedOffFile) {
    clock::FakeClock clock{2000.0};
    write(done(), "x", 1400.0);
    EXPECT_TRUE(has_undelivered_handoff(root(), "implementer", "i1", 600.0, clock));  // exactly 600 s old
    EXPECT_FALSE(has_undelivered_handoff(root(), "implementer", "i1", 600.5, clock));
    write(done() + ".handed-off", "", 100.0);  // older than the marker, yet it counts here
    EXPECT_FALSE(has_undelivered_handoff(root(), "implementer", "i1", 600.0, clock));
    write(blocked(), "   ", 1000.0);  // text is not looked at
    EXPECT_TRUE(has_undelivered_handoff(root(), "implementer", "i1", 600.0, clock));
    EXPECT_FALSE(has_undelivered_handoff(root(), "stranger", "i1", 0.0, clock));
    write(state::run_complete_marker_path(root(), "i1"), "r");
    EXPECT_FALSE(has_undelivered_handoff(root(), "implementer", "i1", 600.0, clock));
}

}  // namespace
}  // namespace zembrel::handoff
