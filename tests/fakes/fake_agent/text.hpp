// Small text helpers shared by the fake's pieces.
#pragma once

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

// `text` without blanks, tabs and line ends at either end.
inline std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace fake_agent
