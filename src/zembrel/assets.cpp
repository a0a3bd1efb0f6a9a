/*
 * Finds the shipped assets from the running program's own location rather than the working
 * directory, trying the installed prefix layout first and a directory beside the executable
 * second.
 */
#include "zembrel/assets.hpp"

#include <climits>
#include <cstdint>
#include <vector>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <stdlib.h>
#else
#include <unistd.h>
#endif

namespace zembrel::assets {

std::string executable_dir() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    // With no buffer the call only stores the needed length in size, so the second call has room
    // for the whole path.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) throw_os_error("_NSGetExecutablePath", "");
    return paths::dirname(paths::realpath(buffer.data()));
#else
    std::vector<char> buffer(PATH_MAX + 1, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), PATH_MAX);
    if (length < 0) throw_os_error("readlink", "/proc/self/exe");
    // readlink writes no terminating zero, so the string is built from the returned length.
    return paths::dirname(std::string(buffer.data(), static_cast<std::size_t>(length)));
#endif
}

std::string shipped_assets_dir() {
    const std::string dir = executable_dir();
    const std::string under_prefix = paths::normpath(paths::join(dir, "..", "share", "zembrel", "assets"));
    const std::string beside = paths::join(dir, "assets");
    if (files::is_dir(under_prefix)) return under_prefix;
    if (files::is_dir(beside)) return beside;
    // With neither directory present the prefix path is still returned, so the result may name a
    // directory that does not exist.
    return under_prefix;
}

}  // namespace zembrel::assets
