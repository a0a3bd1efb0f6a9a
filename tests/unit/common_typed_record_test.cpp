#include "zembrel/backends/common/typed_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/sandbox.hpp"
#include "zembrel/state/pane_leftover.hpp"
#include "zembrel/state/paths.hpp"

namespace zembrel::backends::common {
namespace {

using State = agents::InputBox::State;

class TypedRecordTest : public testing::SandboxTest {
protected:
    const std::string root = (sandbox.root() / "app").string();
    std::string at() const { return state::pane_leftover::path(state::session_marker_dir(root, "feed01"), "reviewer"); }
};

// A send records its text when it stands alone in the input (pasted into an empty one, or an
// earlier attempt's copy kept); pasted behind what stands there, neither is a leftover the next
// send may empty, and the record goes. Seen taken, the record goes too.
TEST_F(TypedRecordTest, RecordsATextTypedAloneAndForgetsItOnceTakenOrGluedToAnother) {
    const agents::InputBox empty{.state = State::empty};
    const agents::InputBox draft{.state = State::holds_text, .lines = {"a draft"}};
    const struct {
        const char* what;
        agents::InputBox before;
        bool kept;
        std::optional<std::string> recorded;
    } cases[] = {
        {"into an empty input", empty, false, "the text"},
        {"into an input the agent has not drawn yet", agents::InputBox{}, false, "the text"},
        {"behind a draft", draft, false, std::nullopt},
        {"an earlier attempt's copy kept", draft, true, "the text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state::pane_leftover::record(at(), "an earlier text");
        const TypedRecord typed = TypedRecord::of_role(root, "feed01", "reviewer");
        EXPECT_EQ(typed.leftover(), "an earlier text");
        typed.typing(c.before, "the text", c.kept);
        EXPECT_EQ(state::pane_leftover::read(at()), c.recorded);
        typed.done();
        EXPECT_EQ(state::pane_leftover::read(at()), std::nullopt);
    }
}

// Names from a pane's tags that could lead out of the session directory name no record: nothing
// is read or written for them anywhere.
TEST_F(TypedRecordTest, APaneWithoutAValidSessionKeepsNoRecord) {
    const struct {
        std::string root;
        std::string instance;
        std::string role;
    } panes[] = {
        {root, "feed01", "../x"}, {root, "../up", "reviewer"}, {root, "feed01", ""}, {"", "feed01", "reviewer"}};
    for (const auto& pane : panes) {
        SCOPED_TRACE(pane.root + " " + pane.instance + " " + pane.role);
        const TypedRecord typed = TypedRecord::of_role(pane.root, pane.instance, pane.role);
        typed.typing({.state = State::empty}, "the text", false);
        EXPECT_EQ(typed.leftover(), std::nullopt);
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.root())) {
        EXPECT_NE(entry.path().extension(), ".typed") << entry.path();
    }
}

}  // namespace
}  // namespace zembrel::backends::common
