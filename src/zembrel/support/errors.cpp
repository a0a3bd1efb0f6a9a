#include "zembrel/support/errors.hpp"

#include <cstring>

namespace zembrel {

namespace {

// Quote a key the way a Python KeyError shows it, which is what users of the text expect.
std::string quoted_key(const std::string& key) {
    const bool has_single = key.find('\'') != std::string::npos;
    const bool has_double = key.find('"') != std::string::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : key) {
        if (c == quote || c == '\\') out += '\\';
        out += c;
    }
    out += quote;
    return out;
}

std::string os_message(int err, const std::string& path) {
    std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
    if (!path.empty()) text += ": " + quoted_key(path);
    return text;
}

}  // namespace

MissingKey::MissingKey(std::string key) : Error(quoted_key(key)), key_(std::move(key)) {}

OsError::OsError(int err, std::string call, std::string path)
    : Error(os_message(err, path)), code_(err), call_(std::move(call)), path_(std::move(path)) {}

void throw_os_error(std::string_view call, std::string_view path, int err) {
    throw OsError(err, std::string(call), std::string(path));
}

}  // namespace zembrel
