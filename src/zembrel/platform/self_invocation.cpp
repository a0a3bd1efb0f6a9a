#include "zembrel/platform/self_invocation.hpp"

#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"

namespace zembrel::platform::self_invocation {

std::string launcher_dir() { return paths::dirname(process::current_executable()); }

std::vector<std::string> zembrel_binary_argv() { return {process::current_executable(), "zembrel"}; }

}  // namespace zembrel::platform::self_invocation
