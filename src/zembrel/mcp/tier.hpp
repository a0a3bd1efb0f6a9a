// The tier and spend size one dispatch asks for. In a saver session the size becomes the
// session's spend size and the tier request goes through the same decision a hand-off's tier
// directive does (dispatcher "chief"), an applied one recorded as the role's override; outside
// one nothing changes. Either way the request and its outcome are journaled as a "tier" event.
// Neither ever fails the dispatch: an error is logged and gives "".
#pragma once

#include <optional>
#include <string>

#include "zembrel/tiers/tiers.hpp"

namespace zembrel::mcp {

// "applied:<size>", "not-applied:unknown size" or "not-applied:saver off"; "" for no size or
// when it failed. Journals "size:<size> <note>" as role "chief".
std::string apply_dispatch_size(const std::string& root, const std::optional<std::string>& instance,
                                const std::optional<std::string>& size);

struct TierRequestArgs {
    std::optional<std::string> tier{};
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    std::optional<std::string> why{};
    std::optional<tiers::Evidence> evidence{};
};

// "applied:<tier>", "not-applied:<reason>" or "not-applied:saver off"; "" when nothing was asked
// (then "dispatch:absent resolved:<tier>" is journaled) or when it failed.
std::string apply_dispatch_tier(const std::string& root, const std::optional<std::string>& instance,
                                const std::string& role, const TierRequestArgs& request);

}  // namespace zembrel::mcp
