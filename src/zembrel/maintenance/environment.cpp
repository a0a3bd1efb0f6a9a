/*
 * Warns when several copies of the tool are found on PATH, treating the first entry of
 * channel::competing_installs as the one in use and the rest as shadowed.
 */
#include "zembrel/maintenance/environment.hpp"

#include <string>
#include <vector>

#include "zembrel/maintenance/channel.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::maintenance::environment {

namespace {

const log::Logger& environment_logger() {
    static const log::Logger instance("zembrel.environment");
    return instance;
}

std::string describe(const channel::Channel& copy) { return copy.name + " (" + copy.binary_path + ")"; }

}  // namespace

void _warn_competing_installs() {
    const std::vector<channel::Channel> copies = channel::competing_installs();
    // Also guards the code below, where front() and begin() + 1 need a non-empty list. With three
    // copies, the first is named as used and the other two are joined as shadowed.
    if (copies.size() < 2) return;
    std::vector<std::string> shadowed;
    for (auto copy = copies.begin() + 1; copy != copies.end(); ++copy) shadowed.push_back(describe(*copy));
    environment_logger().warning(pyfmt::format(
        "Multiple zembrel installs found on PATH: %s is used ('zembrel update' will update this one); shadowed: "
        "%s. Remove the one you don't want (pipx: 'pipx uninstall zembrel'; npm: 'zembrel uninstall' then "
        "'npm rm -g @kestrune/zembrel').",
        {describe(copies.front()), strings::join(shadowed, ", ")}));
}

}  // namespace zembrel::maintenance::environment
