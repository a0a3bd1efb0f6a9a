/*
 * Keeps one record per process of the path the executable was started by, and builds the launcher
 * folder and the command prefix from it. The entry only stores its argument zero; the first reader
 * resolves it, and later readers get the stored path.
 */
#include "zembrel/platform/self_invocation.hpp"

#include <string_view>

#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"

namespace zembrel::platform::self_invocation {

namespace {

struct Recorded {
    // Kept as a pointer, not copied, so the text must stay valid until the first read.
    const char* argv0 = nullptr;  // from the entry, resolved on first use
    bool started = false;
    std::optional<std::string> path;
};

Recorded& recorded() {
    static Recorded value;
    return value;
}

std::string start_path(const char* argv0) {
#ifdef __linux__
    (void)argv0;
    return process::current_executable();
#else
    // A bare name was found on PATH, not in the working directory: only the system can tell where.
    if (argv0 == nullptr || std::string_view(argv0).find('/') == std::string_view::npos) {
        return process::current_executable();
    }
    return paths::abspath(argv0);
#endif
}

std::string executable() {
    const std::optional<std::string> path = compiled_binary_path();
    return path ? *path : process::current_executable();
}

}  // namespace

void record_start(const char* argv0) {
    Recorded& value = recorded();
    value.argv0 = argv0;
    value.started = true;
    value.path.reset();
}

void set_compiled_binary_path(std::string path) {
    Recorded& value = recorded();
    // Cancels a pending resolution, which would otherwise overwrite this path on the next read.
    value.started = false;
    value.path = std::move(path);
}

std::optional<std::string> compiled_binary_path() {
    Recorded& value = recorded();
    if (value.started) {
        value.path = start_path(value.argv0);
        // Cleared only after the path is worked out: when that throws, the next call tries again.
        value.started = false;
    }
    return value.path;
}

std::string launcher_dir() { return paths::dirname(executable()); }

std::vector<std::string> zembrel_binary_argv() { return {executable(), "zembrel"}; }

}  // namespace zembrel::platform::self_invocation
