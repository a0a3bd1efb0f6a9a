/*
 * Checks the shell command that prints a role's coloured banner, first as text and then by running
 * it, and the lookup of themes by role.
 */
#include "zembrel/backends/themes.hpp"

#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::backends::themes {
namespace {

TEST(BannerCommand, PrintsTheLabelOnTheAccentColour) {
    const std::string researcher = banner_command("researcher");
    EXPECT_EQ(researcher, "printf '\\033[48;2;136;192;208m\\033[30m\\033[1m RESEARCHER \\033[0m\\012'");
    // Each escape is still a backslash and three digits here, four characters instead of one byte;
    // printf converts them when the command runs.
    EXPECT_EQ(researcher.size(), 69u);
    EXPECT_EQ(banner_command("chief"), "printf '\\033[48;2;212;172;74m\\033[30m\\033[1m CHIEF \\033[0m\\012'");
}

TEST(BannerCommand, RefusesRolesWithoutATheme) {
    // Names must match exactly, capitals included. The exception carries the refused role as its
    // key, while find_theme reports the same miss with a null pointer.
    for (const char* role : {"", "Chief", "hub"}) {
        try {
            banner_command(role);
            ADD_FAILURE() << role;
        } catch (const MissingKey& error) {
            EXPECT_EQ(error.key(), role);
        }
    }
    EXPECT_EQ(find_theme("Chief"), nullptr);
    // Stops the test on null, since the next line dereferences the result.
    ASSERT_NE(find_theme("analyst"), nullptr);
    EXPECT_EQ(find_theme("analyst")->accent_bright, find_theme("researcher")->accent);
}

// What a pane shows: the shell's printf turns the escapes into these bytes.
TEST(BannerCommand, PrintsTheColourBytesInAShell) {
    const auto result = testing::run_program({"/bin/sh", "-c", banner_command("reviewer")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\x1b[48;2;191;97;106m\x1b[30m\x1b[1m REVIEWER \x1b[0m\n");
}

}  // namespace
}  // namespace zembrel::backends::themes
