/*
 * Checks the process-wide logger: line formats, level filtering, error text and what happens
 * before any configuration. The configuration is shared state in which the first call wins, so
 * tests reset it before they configure, and the fixture's sink gathers the finished lines for
 * comparison.
 */
#include "zembrel/support/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "zembrel/support/errors.hpp"

namespace zembrel::log {
namespace {

// Each test starts from an unconfigured process and collects the lines it logs.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    // The sink holds `this`, so it has to be dropped before the fixture is destroyed.
    void TearDown() override { reset(); }
    Sink collect() {
        // The view is copied into a string, as the text behind it need not outlive the call.
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    std::vector<std::string> lines;
};

TEST_F(LogTest, MainFormatShowsTimeLevelPaddedToSevenNameAndMessage) {
    ASSERT_TRUE(configure(Format::main, Level::info, collect()));
    Logger logger("zembrel.x");
    logger.info("msg");
    logger.warning("careful");
    logger.error("broke");
    ASSERT_EQ(lines.size(), 3u);
    // Test data we wrote ourselves, so std::regex is fine here.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d INFO    zembrel\.x: msg)"))) << lines[0];
    // Skips the eight characters of HH:MM:SS, which change from run to run.
    EXPECT_EQ(lines[1].substr(8), " WARNING zembrel.x: careful");
    EXPECT_EQ(lines[2].substr(8), " ERROR   zembrel.x: broke");
}

TEST_F(LogTest, DebugIsDroppedUnlessVerbose) {
    configure(Format::main, Level::info, collect());
    Logger("zembrel.x").debug("hidden");
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(Logger("zembrel.x").enabled_for(Level::debug));
    // Without this the second configure would be refused and debug would stay off.
    reset();
    configure(Format::main, Level::debug, collect());
    Logger("zembrel.x").debug("shown");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(8), " DEBUG   zembrel.x: shown");
}

TEST_F(LogTest, BareFormatPrintsOnlyTheMessage) {
    configure(Format::bare, Level::info, collect());
    Logger("zembrel.hooks").info("Backed up a to b");
    EXPECT_EQ(lines, std::vector<std::string>{"Backed up a to b"});
}

TEST_F(LogTest, TheFirstConfigurationStays) {
    configure(Format::bare, Level::warning, collect());
    // The refused call changes neither level nor format: info is still dropped, and the kept line
    // has no time in front.
    EXPECT_FALSE(configure(Format::main, Level::debug, collect()));
    Logger("zembrel.x").info("dropped");
    Logger("zembrel.x").warning("kept");
    EXPECT_EQ(lines, std::vector<std::string>{"kept"});
}

TEST_F(LogTest, WithTracebackAppendsTheErrorTypeAndText) {
    configure(Format::bare, Level::info, collect());
    Logger logger("zembrel.usage");
    logger.warning_with_traceback("Could not record usage for 'dev'", OsError(ENOENT, "open", "/x"));
    logger.error_with_traceback("failed", std::runtime_error("boom"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Could not record usage for 'dev'\nOsError: [Errno 2] No such file or directory: '/x'");
    EXPECT_EQ(lines[1], "failed\nruntime_error: boom");
}

TEST(Log, BeforeConfigurationOnlyWarningsAndAboveReachStandardError) {
    // This test has no fixture, so it clears the configuration itself.
    reset();
    ::testing::internal::CaptureStderr();
    Logger logger("zembrel.x");
    logger.info("quiet");
    logger.warning("loud");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "loud\n");
}

TEST(Log, FormatRecordShowsLocalTime) {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the TZ value just set.
    tzset();
    // 1700000000 is 80000 seconds into its UTC day: 22 hours (79200), 13 minutes and 20 seconds.
    // The .9 is cut off, not rounded. CRITICAL has eight letters and runs past the padding of
    // seven uncut.
    EXPECT_EQ(format_record(Format::main, 1700000000.9, Level::critical, "n", "m"), "22:13:20 CRITICAL n: m");
    EXPECT_EQ(format_record(Format::bare, 0, Level::info, "n", "m"), "m");
}

}  // namespace
}  // namespace zembrel::log
