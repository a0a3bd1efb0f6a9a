// Screens of the real agent programs, captured from tmux panes as the tool captures them (plain
// text, no attributes), kept under tests/unit/fixtures/<program>-<version>/ (and those the fake's
// drawing is held to, under tests/e2e/fixtures/).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/support/files.hpp"

namespace zembrel::testing {

// The folders of the real Claude Code's screens, by its version.
inline constexpr std::string_view CLAUDE_2_1_348 = "unit/fixtures/claude-2.1.348";
inline constexpr std::string_view CLAUDE_2_1_353 = "unit/fixtures/claude-2.1.353";
// The screens the fake's drawing is held to.
inline constexpr std::string_view FAKE_DRAWING = "e2e/fixtures";

// The screen `name` in `folder`, a folder below tests/ ("unit/fixtures/claude-2.1.348"); a
// failure, and "", when it cannot be read.
inline std::string fixture_screen(std::string_view folder, std::string_view name) {
    const std::filesystem::path path = std::filesystem::path(ZEMBREL_SOURCE_DIR) / "tests" / folder / name;
    const std::optional<std::string> text = files::read_text(path.string());
    EXPECT_TRUE(text.has_value()) << path;
    return text.value_or("");
}

// The screens of the table `name` in `folder`: each begins with a line "=== <size> <what>"
// ("=== 20x14 prefilled"), keyed by "<size> <what>", and runs to the next such line. Empty, with
// a failure, when it cannot be read.
inline std::map<std::string, std::string> fixture_table(std::string_view folder, std::string_view name) {
    std::map<std::string, std::string> screens;
    const std::string text = fixture_screen(folder, name);
    std::string* screen = nullptr;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + at, end - at);
        if (line.starts_with("=== ")) {
            std::string key(line.substr(4));
            while (!key.empty() && key.back() == '\n') key.pop_back();
            screen = &screens[key];
        } else if (screen != nullptr) {
            screen->append(line);
        }
        at = end;
    }
    return screens;
}

}  // namespace zembrel::testing
