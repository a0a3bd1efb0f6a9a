// POSIX shell quoting and splitting: the one way any value reaches a shell command line, and the
// way a configured command text becomes an argument vector.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zembrel::shlex {

// `text` as one shell word: unchanged when it holds only [A-Za-z0-9_@%+=:,./-] and is not
// empty, "''" when empty, otherwise between single quotes with each ' written as '"'"'.
std::string quote(std::string_view text);

// The words joined by blanks, each quoted.
std::string join(const std::vector<std::string>& words);

// Splits `text` into words as a POSIX shell would, without expansions or comments: blanks
// (space, tab, CR, LF) separate words; '...' keeps everything; "..." keeps everything but lets a
// backslash escape " and \ (before any other character the backslash stays); outside quotes a
// backslash keeps the next character; '' and "" make an empty word. Throws InvalidValue
// "No closing quotation" for an open quote and "No escaped character" for a final backslash.
std::vector<std::string> split(std::string_view text);

}  // namespace zembrel::shlex
