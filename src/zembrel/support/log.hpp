// Named loggers over one process-wide configuration.
//
// Before configure() runs, records of WARNING and above go to standard error as the bare
// message (what a process that never set logging up shows); lower levels are dropped.
// configure() picks the format and threshold once per process: later calls change nothing,
// so a command that sets up logging early is not undone by a helper that sets it up again.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace zembrel::log {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

enum class Format {
    // "HH:MM:SS LEVEL   name: message" (local time, level name padded to 7 columns).
    main,
    // The message alone.
    bare,
    // "LEVEL:name:message", for a process whose standard error a client program reads (the MCP server).
    level_name,
};

// Receives each finished record, without its line feed.
using Sink = std::function<void(std::string_view line)>;

// A sink writing each record plus a line feed to `stream` and flushing it.
Sink stream_sink(std::FILE* stream);

// Sets the process's format, threshold and sink (standard error when none). Returns false, and
// changes nothing, when logging was configured already.
bool configure(Format format, Level level, Sink sink = nullptr);

// Sets them whether or not logging was configured already: for a process entry that takes the
// whole process's logging over from the command that started it (the MCP server).
void replace_configuration(Format format, Level level, Sink sink = nullptr);

// Back to the state before configure(); for tests.
void reset();

// The level's name as records show it ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL").
std::string_view level_name(Level level);

// One record's text in the given format; `epoch` is the record's time (local time is shown).
std::string format_record(Format format, double epoch, Level level, std::string_view name, std::string_view message);

// A logger named after the module it serves ("zembrel.cli", "zembrel.backends.tmux"). Cheap to
// make; holds only its name. Messages are composed by the caller.
class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    bool enabled_for(Level level) const;

    void log(Level level, std::string_view message) const;
    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void critical(std::string_view message) const { log(Level::critical, message); }

    // The message, then a line with the error's type and text ("OsError: [Errno 2] ..."), the
    // way a record "with traceback" ends.
    void log_with_traceback(Level level, std::string_view message, const std::exception& error) const;
    void warning_with_traceback(std::string_view message, const std::exception& error) const {
        log_with_traceback(Level::warning, message, error);
    }
    void error_with_traceback(std::string_view message, const std::exception& error) const {
        log_with_traceback(Level::error, message, error);
    }

private:
    std::string name_;
};

// The unqualified type name of an error ("OsError" for zembrel::OsError).
std::string error_type_name(const std::exception& error);

}  // namespace zembrel::log
