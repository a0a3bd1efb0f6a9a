// The MCP server's logger, "zembrel.mcp_server", shared by its modules.
#pragma once

#include "zembrel/support/log.hpp"

namespace zembrel::mcp {

const log::Logger& logger();

}  // namespace zembrel::mcp
