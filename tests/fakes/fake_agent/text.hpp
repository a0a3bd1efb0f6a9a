// Small text helpers shared by the fake's pieces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fake_agent {

// The pieces of `text` between `separator`s (one piece more than separators).
inline std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == separator) {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

// Columns `text` takes on a terminal, counting each code point as one (the fake draws no wide
// characters of its own).
inline std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
    }
    return n;
}

// The code points of `text`, each as its UTF-8 bytes.
inline std::vector<std::string> code_points(std::string_view text) {
    std::vector<std::string> points;
    for (char c : text) {
        if (points.empty() || (static_cast<unsigned char>(c) & 0xc0) != 0x80) points.emplace_back();
        points.back() += c;
    }
    return points;
}

// `text` without blanks, tabs and line ends at either end.
inline std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace fake_agent
