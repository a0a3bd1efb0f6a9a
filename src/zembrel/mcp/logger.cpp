/*
 * Builds the logger on first use; later calls return that instance.
 */
#include "zembrel/mcp/logger.hpp"

namespace zembrel::mcp {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.mcp_server");
    return instance;
}

}  // namespace zembrel::mcp
