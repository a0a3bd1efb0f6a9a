// The tier tables written into role prompts: the standing instructions on asking for the next
// role's tier (the dispatch block) and the table of what each tier runs as on Claude and what a
// hop at it costs. The asset sync renders every shipped prompt through `render_prompt`.
#pragma once

#include <string>
#include <string_view>

#include "zembrel/tiers/models.hpp"

namespace zembrel::tiers {

// The placeholder lines of shipped prompts.
inline constexpr std::string_view DISPATCH_TIER_BLOCK_TOKEN = "{{DISPATCH_TIER_BLOCK}}";
inline constexpr std::string_view TIER_TABLE_TOKEN = "{{TIER_TABLE}}";

// One paragraph, no line break: how a dispatching agent asks for a tier, and what justifies a raise.
extern const std::string_view DISPATCH_TIER_BLOCK;

// Every operation uses the loaded manifest when `manifest` is null.

// The tier table: header, empty line, a fence, one row per preset tier on a known model, a fence;
// the empty text when no preset names a known model.
std::string tier_table(const tiers::models::Manifest* manifest = nullptr);

// DISPATCH_TIER_BLOCK, two line feeds, then the tier table.
std::string dispatch_tier_block(const tiers::models::Manifest* manifest = nullptr);

// Replaces each line that holds only a token (after any indentation, optionally as a "- " bullet)
// by its expansion, continuation lines indented to match. A text without either token comes back
// unchanged and the manifest is not touched.
std::string render_prompt(std::string_view text, const tiers::models::Manifest* manifest = nullptr);

}  // namespace zembrel::tiers
