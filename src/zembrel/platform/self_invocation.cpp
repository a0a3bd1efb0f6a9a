#include "zembrel/platform/self_invocation.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"

namespace zembrel::platform::self_invocation {

std::string running_executable() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) throw_os_error("readlink", "/proc/self/exe");
    if (static_cast<std::size_t>(n) >= sizeof buf) throw_os_error("readlink", "/proc/self/exe", ENAMETOOLONG);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string launcher_dir() { return paths::dirname(process::current_executable()); }

std::vector<std::string> zembrel_binary_argv() { return {running_executable(), "zembrel"}; }

}  // namespace zembrel::platform::self_invocation
