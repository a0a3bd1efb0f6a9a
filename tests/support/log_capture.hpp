// Collects every record the tool logs while it lives (bare format, from `level` up; all levels
// unless told otherwise), so a test can pin the exact warning texts. One at a time per process.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/support/log.hpp"

namespace zembrel::testing {

class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::debug) {
        log::reset();
        log::configure(log::Format::bare, level, [this](std::string_view line) { lines.emplace_back(line); });
    }
    ~LogCapture() { log::reset(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // How many records contain `needle`.
    std::size_t count(std::string_view needle) const {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
        }));
    }

    std::vector<std::string> lines;
};

}  // namespace zembrel::testing
