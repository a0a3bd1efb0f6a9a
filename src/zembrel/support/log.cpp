/*
 * Filters, formats and writes log records under one process-wide set of settings shared by all
 * Logger objects. A record is tested against the threshold, turned into text by format_record and
 * handed to the sink, all within one hold of the mutex, so records from different threads do not
 * mix. configure keeps the first settings it is given, replace_configuration overwrites them and
 * reset brings back the defaults. Logging works before any of these calls because the defaults are
 * already usable.
 */
#include "zembrel/support/log.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace zembrel::log {

namespace {

struct Settings {
    bool configured = false;
    Format format = Format::bare;
    Level level = Level::warning;
    Sink sink;
};

// The one process-wide logging state, built on first use (never in a static initialiser) and
// guarded, since the MCP server logs from its reader thread too.
struct State {
    std::mutex mutex;
    Settings settings;
};

State& state() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the mutex exists before anyone locks it.
    static State instance;
    return instance;
}

double now_epoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Sink stream_sink(std::FILE* stream) {
    // The sink keeps only the pointer, so the stream must stay open for as long as the sink is in
    // use. The line feed is added first so that one fwrite carries the whole record.
    return [stream](std::string_view line) {
        std::string text(line);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
    };
}

bool configure(Format format, Level level, Sink sink) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Test and assignment share one lock, so of two threads configuring at once exactly one gets
    // true.
    if (s.settings.configured) return false;
    s.settings = Settings{true, format, level, std::move(sink)};
    return true;
}

void replace_configuration(Format format, Level level, Sink sink) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // This marks logging as configured too, so a later configure() is refused.
    s.settings = Settings{true, format, level, std::move(sink)};
}

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.settings = Settings{};
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
        case Level::critical: return "CRITICAL";
    }
    return "NOTSET";
}

std::string format_record(Format format, double epoch, Level level, std::string_view name, std::string_view message) {
    if (format == Format::bare) return std::string(message);
    if (format == Format::level_name) {
        std::string line(level_name(level));
        line += ':';
        line += name;
        line += ':';
        line += message;
        return line;
    }
    // floor rather than a plain cast, which rounds toward zero: -0.5 belongs to second -1, not 0.
    const std::time_t seconds = static_cast<std::time_t>(std::floor(epoch));
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock_text[16];
    std::strftime(clock_text, sizeof clock_text, "%H:%M:%S", &local);
    std::string level_text(level_name(level));
    // Pads but never cuts: "INFO" gains three blanks, while the eight letters of "CRITICAL" stay
    // whole, which an unconditional resize to 7 would shorten.
    if (level_text.size() < 7) level_text.resize(7, ' ');
    std::string line = clock_text;
    line += ' ';
    line += level_text;
    line += ' ';
    line += name;
    line += ": ";
    line += message;
    return line;
}

// The answer holds only for the moment of the call, since the threshold can change once the lock
// is released. log() tests again for itself.
bool Logger::enabled_for(Level level) const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int>(level) >= static_cast<int>(s.settings.level);
}

void Logger::log(Level level, std::string_view message) const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (static_cast<int>(level) < static_cast<int>(s.settings.level)) return;
    const std::string line = format_record(s.settings.format, now_epoch(), level, name_, message);
    if (s.settings.sink) {
        // The sink runs with the mutex held, so it must not log or reconfigure logging itself:
        // std::mutex is not recursive.
        s.settings.sink(line);
    } else {
        stream_sink(stderr)(line);
    }
}

void Logger::log_with_traceback(Level level, std::string_view message, const std::exception& error) const {
    std::string text(message);
    text += '\n';
    text += error_type_name(error);
    text += ": ";
    text += error.what();
    log(level, text);
}

std::string error_type_name(const std::exception& error) {
    // typeid on a reference to a polymorphic class gives the dynamic type, so an error caught as
    // std::exception still shows its real class.
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle returns malloc'd memory, hence std::free as the deleter. If it fails, the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Template arguments may hold "::" too; only the outer name's qualification goes.
    const size_t template_start = name.find('<');
    // Searches backwards from the "<", or from the end when there is none: "a::Box<b::C>" becomes
    // "Box<b::C>".
    const size_t last_colon = name.rfind("::", template_start);
    if (last_colon != std::string::npos) name.erase(0, last_colon + 2);
    return name;
}

}  // namespace zembrel::log
