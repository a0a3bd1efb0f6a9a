// Path texts handled the way the POSIX path rules of the tool's texts expect: lexical
// normalisation that keeps exactly two leading slashes, `~` expansion, and a realpath that does
// not require the path to exist. Paths stay plain std::string throughout.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zembrel::paths {

// Expands a leading `~` (from HOME, or the password database when HOME is unset) or `~user`.
// The path comes back unchanged when it does not start with `~` or the user is unknown.
// HOME="" expands `~` to "/".
std::string expanduser(std::string_view path);

// Lexical normalisation: removes "." and empty parts and folds "..". Keeps exactly two leading
// slashes ("//x" stays), folds three or more into one; "" becomes ".". Never touches the disk.
std::string normpath(std::string_view path);

// Absolute form of `path` against the current directory, normalised lexically.
// Throws OsError when the current directory cannot be read.
std::string abspath(std::string_view path);

// Resolves the symbolic links of the existing part of `path` and keeps the rest as it is
// (a missing file or directory is no error). The result is absolute and normalised.
std::string realpath(std::string_view path);

// `path` relative to `start` (Python's os.path.relpath): both made absolute against the current
// directory and compared part by part, ".." for each part of `start` beyond the common prefix;
// "." when they are the same. Lexical only. Throws OsError when the current directory is needed
// and cannot be read.
std::string relpath(std::string_view path, std::string_view start);

// Joins parts with "/"; an absolute part discards everything before it.
std::string join_all(std::initializer_list<std::string_view> parts);

template <class... Rest>
std::string join(std::string_view first, const Rest&... rest) {
    return join_all({first, std::string_view(rest)...});
}

// Everything before the last "/" (trailing slashes removed unless it is all slashes).
std::string dirname(std::string_view path);

// Everything after the last "/" ("" for a path ending in "/").
std::string basename(std::string_view path);

// True when `path` starts with "/".
inline bool isabs(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The user's home directory as `expanduser("~")` gives it. Throws Error("Could not determine
// home directory.") when neither HOME nor the password database knows it.
std::string home_dir();

}  // namespace zembrel::paths
