// The tool's version text: what the MCP server reports and sends, and what names the asset
// sync's sentinel.
#pragma once

#include <string_view>

namespace zembrel::platform {

inline constexpr std::string_view VERSION = "1.0.10";

}  // namespace zembrel::platform
