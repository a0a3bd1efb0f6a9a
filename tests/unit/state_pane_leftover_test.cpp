#include "zembrel/state/pane_leftover.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/sandbox.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::state::pane_leftover {
namespace {

namespace fs = std::filesystem;

class PaneLeftoverTest : public testing::SandboxTest {
protected:
    const std::string dir = (sandbox.root() / "session").string();
    const std::string at = path(dir, "reviewer");
};

// The record holds the last text typed, whatever it holds (line breaks, quotes, non-ASCII), is the
// owner's only, and is gone once forgotten; its directory is made when missing.
TEST_F(PaneLeftoverTest, KeepsTheLastTextTypedOwnerOnlyUntilForgotten) {
    EXPECT_EQ(at, dir + "/reviewer.typed");
    EXPECT_EQ(read(at), std::nullopt);
    record(at, "first text");
    const std::string second = "line one\nline \"two\" \u2014 \\ end ";
    record(at, second);
    EXPECT_EQ(read(at), second);
    struct stat info{};
    ASSERT_EQ(::lstat(at.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    forget(at);
    EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
    EXPECT_EQ(read(at), std::nullopt);
    forget(at);  // nothing there: fine
}

// A link planted at the record's path never redirects the write, nor is read through; what no send
// wrote reads as no record.
TEST_F(PaneLeftoverTest, NeverWritesOrReadsThroughALinkAndIgnoresWhatNoSendWrote) {
    fs::create_directories(dir);
    const std::string target = (sandbox.root() / "elsewhere.json").string();
    std::ofstream(target) << R"({"text": "planted"})";
    fs::create_symlink(target, at);
    EXPECT_EQ(read(at), std::nullopt);
    record(at, "typed");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(at)));
    EXPECT_EQ(read(at), "typed");
    EXPECT_EQ(*files::read_text(target), R"({"text": "planted"})");
    fs::remove(at);
    fs::create_symlink(target, at);
    forget(at);
    EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
    EXPECT_TRUE(fs::exists(target));

    for (const std::string content : {"", "not json", "[\"text\"]", R"({"text": 3})", R"({"other": "x"})"}) {
        SCOPED_TRACE(content);
        std::ofstream(at, std::ios::trunc) << content;
        EXPECT_EQ(read(at), std::nullopt);
    }
    fs::remove(at);
    fs::create_directory(at);
    EXPECT_EQ(read(at), std::nullopt);
}

}  // namespace
}  // namespace zembrel::state::pane_leftover
