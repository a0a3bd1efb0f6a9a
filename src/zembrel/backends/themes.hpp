// Role colour themes: every role has fixed colours so that a user tells the panes apart at a
// glance. The terminal backends print a banner in the role's accent colour at the start of each
// agent pane; the hub watch view colours its lines with the same table.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace zembrel::backends::themes {

struct RGB {
    int r;
    int g;
    int b;
    bool operator==(const RGB&) const = default;
};

struct RoleTheme {
    RGB background;
    RGB accent;
    RGB accent_bright;
    bool operator==(const RoleTheme&) const = default;
};

// Exactly these eight roles have a theme, in this order.
inline constexpr std::array<std::pair<std::string_view, RoleTheme>, 8> ROLE_THEMES = {{
    {"chief", {{54, 47, 27}, {212, 172, 74}, {235, 203, 139}}},
    {"analyst", {{27, 38, 56}, {94, 158, 214}, {136, 192, 208}}},
    {"conductor", {{45, 38, 56}, {180, 142, 173}, {203, 166, 196}}},
    {"principal", {{36, 44, 58}, {94, 129, 172}, {129, 161, 193}}},
    {"planner", {{56, 42, 33}, {208, 135, 112}, {235, 203, 139}}},
    {"researcher", {{28, 46, 51}, {136, 192, 208}, {143, 188, 187}}},
    {"implementer", {{34, 48, 36}, {163, 190, 140}, {180, 205, 158}}},
    {"reviewer", {{51, 32, 36}, {191, 97, 106}, {180, 142, 173}}},
}};

// The role's theme, or null when the role has none (names match exactly).
const RoleTheme* find_theme(std::string_view role);

// A shell command that prints the role's banner: " ROLE " in bold black on the accent colour,
// attributes reset, a line break. The escapes are backslash sequences for the shell's printf,
// inside single quotes. Throws MissingKey for a role without a theme.
std::string banner_command(std::string_view role);

}  // namespace zembrel::backends::themes
