// Paragraph wrapping that breaks lines exactly where Python's textwrap does with its default
// settings: tabs expanded, whitespace turned into blanks, breaks at blanks and after the hyphens
// of compound words, over-long words cut. Widths and lengths count code points of UTF-8 text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zembrel::textwrap {

struct WrapOptions {
    std::string initial_indent = {};     // put before the first line, counts towards its width
    std::string subsequent_indent = {};  // put before every other line
};

// The lines of `text`, each at most `width` code points long (indent included). Throws
// std::invalid_argument when `width` is not positive, as Python refuses it.
std::vector<std::string> wrap(std::string_view text, int width, const WrapOptions& options = {});

// The lines of `wrap` joined by line feeds, without a final one.
std::string fill(std::string_view text, int width, const WrapOptions& options = {});

}  // namespace zembrel::textwrap
