/*
 * Pins the exact messages and fields of the error types, and how the fake clock moves.
 */
#include <gtest/gtest.h>

#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel {
namespace {

TEST(Errors, MissingKeyShowsTheKeyAsItsReprDoes) {
    EXPECT_STREQ(MissingKey("price_in").what(), "'price_in'");
    // A single quote in the key switches the outer quotes to double, so it needs no escape.
    EXPECT_STREQ(MissingKey("it's").what(), "\"it's\"");
    EXPECT_EQ(MissingKey("k").key(), "k");
    EXPECT_STREQ(MissingKey("a\nb").what(), "'a\\nb'");
}

TEST(Errors, OsErrorNamesTheErrnoAndThePath) {
    OsError err(ENOENT, "open", "/nope");
    EXPECT_STREQ(err.what(), "[Errno 2] No such file or directory: '/nope'");
    EXPECT_EQ(err.code(), ENOENT);
    EXPECT_EQ(err.call(), "open");
    // An empty path drops the colon and the quotes too.
    EXPECT_STREQ(OsError(EACCES, "kill", "").what(), "[Errno 13] Permission denied");
}

TEST(Errors, ExitRequestIsNotCaughtAsAnError) {
    int status = -1;
    try {
        try {
            throw ExitRequest{3};
        } catch (const std::exception&) {
            // Runs only if ExitRequest derives from std::exception; status would then end as -2.
            status = -2;
        }
    } catch (const ExitRequest& exit) {
        status = exit.status;
    }
    EXPECT_EQ(status, 3);
}

TEST(Clock, FakeClockMovesOnlyWhenSleptOrAdvanced) {
    clock::FakeClock clock(100.0, 5.0);
    EXPECT_EQ(clock.wall(), 100.0);
    clock.sleep(2.5);
    clock.advance(-1);  // never backwards
    // The 2.5 slept moves both readings: 5.0 to 7.5 here, 100.0 to 102.5 below.
    EXPECT_EQ(clock.monotonic(), 7.5);
    EXPECT_EQ(clock.wall(), 102.5);
}

}  // namespace
}  // namespace zembrel
