// Error types shared by the whole tool. `what()` is the text the user sees, byte for byte.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zembrel {

// Base of every error the tool raises on purpose.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A value that is not acceptable (a bad setting, a malformed file, a refused key).
class InvalidValue : public Error {
public:
    using Error::Error;
};

// A value of the wrong kind (an array where a number is wanted, a table that is not a table).
class WrongType : public Error {
public:
    using Error::Error;
};

// A key that is not there. `what()` is the key as its repr shows it (e.g. 'price_in').
class MissingKey : public Error {
public:
    explicit MissingKey(std::string key);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// A name that matched nothing (an unknown template, agent, role, backend).
class LookupFailure : public Error {
public:
    using Error::Error;
};

// A failed system call. `what()` reads "[Errno N] <strerror>: '<path>'" (or without the path),
// or `message` when one is given (a refusal the tool made itself, before any call).
class OsError : public Error {
public:
    OsError(int err, std::string call, std::string path);
    OsError(int err, std::string call, std::string path, const std::string& message);
    int code() const { return code_; }
    const std::string& call() const { return call_; }
    const std::string& path() const { return path_; }

private:
    int code_;
    std::string call_;
    std::string path_;
};

// The chosen terminal backend cannot run here (program missing, too old, not reachable).
class BackendUnavailableError : public Error {
public:
    using Error::Error;
};

// An operation this implementation of an interface does not offer (a headless run of an agent
// without a headless mode).
class NotImplemented : public Error {
public:
    using Error::Error;
};

// An orderly exit with a status. It is not a std::exception on purpose: handlers that catch
// every error let it through, and only `main` catches it.
struct ExitRequest {
    int status = 0;
};

// Throws OsError for the failed `call` on `path` with the given errno (defaults to errno).
[[noreturn]] void throw_os_error(std::string_view call, std::string_view path, int err = errno);

}  // namespace zembrel
