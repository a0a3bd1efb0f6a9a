/*
 * Looks up a role's colours by a linear search of the table and builds the shell command for its
 * banner from them.
 */
#include "zembrel/backends/themes.hpp"

#include "zembrel/support/errors.hpp"

namespace zembrel::backends::themes {

const RoleTheme* find_theme(std::string_view role) {
    for (const auto& [name, theme] : ROLE_THEMES) {
        // The pointer leads into the constant table, so it stays valid for the whole run.
        if (name == role) return &theme;
    }
    return nullptr;
}

std::string banner_command(std::string_view role) {
    const RoleTheme* theme = find_theme(role);
    if (!theme) throw MissingKey(std::string(role));
    std::string label = " ";
    // Role names are ASCII; anything else has no theme and never gets here.
    for (const char c : role) label += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    label += " ";
    const RGB& accent = theme->accent;
    // The label is part of printf's format, so a themed name must hold no percent sign or single
    // quote. For "chief" the background sequence carries 48;2;212;172;74 and the label is " CHIEF
    // ".
    return "printf '\\033[48;2;" + std::to_string(accent.r) + ";" + std::to_string(accent.g) + ";" +
           std::to_string(accent.b) + "m\\033[30m\\033[1m" + label + "\\033[0m\\012'";
}

}  // namespace zembrel::backends::themes
