/*
 * Builds the message before the base class is constructed, and keeps the key, or the errno, call
 * and path, for handlers to query.
 */
#include "zembrel/support/errors.hpp"

#include <cstring>

#include "zembrel/support/pyfmt.hpp"

namespace zembrel {

namespace {

// Keys and paths are shown as Python's repr shows them, control characters escaped.
std::string quoted_key(const std::string& key) { return pyfmt::repr(key); }

std::string os_message(int err, const std::string& path) {
    std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
    if (!path.empty()) text += ": " + quoted_key(path);
    return text;
}

}  // namespace

MissingKey::MissingKey(std::string key) : Error(quoted_key(key)), key_(std::move(key)) {}

// The base is initialised before the members, so os_message reads `path` before the move empties
// it.
OsError::OsError(int err, std::string call, std::string path)
    : Error(os_message(err, path)), code_(err), call_(std::move(call)), path_(std::move(path)) {}

OsError::OsError(int err, std::string call, std::string path, const std::string& message)
    : Error(message), code_(err), call_(std::move(call)), path_(std::move(path)) {}

// A defaulted `err` is evaluated at the call, so the string copies made here cannot disturb it.
void throw_os_error(std::string_view call, std::string_view path, int err) {
    throw OsError(err, std::string(call), std::string(path));
}

}  // namespace zembrel
