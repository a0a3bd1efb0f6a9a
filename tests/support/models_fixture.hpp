// Small model manifests for tests, and the way to parse one from its TOML text.
#pragma once

#include <string_view>

#include "zembrel/tiers/models.hpp"
#include "zembrel/support/toml_doc.hpp"

namespace zembrel::testing {

// Two models, alpha (efforts low, mid, high) and beta (no efforts): (alpha, mid) is dominated by
// (beta, none), and the presets are light (alpha, low), standard (alpha, high), deep = max = beta.
inline constexpr std::string_view ALPHA_BETA = R"(
[models.alpha]
price_in = 1.0
price_out = 5.0
context = 1000
efforts = ["low", "mid", "high"]
swebench = 40

[models.beta]
price_in = 0.5
price_out = 2.0
context = 1000
swebench = 55

[efforts.low]
weight = 0
volume = 0.5
volume_min = 0.4
volume_max = 0.6

[efforts.mid]
weight = 5
volume = 0.75
volume_min = 0.6
volume_max = 0.9

[efforts.high]
weight = 10
volume = 1.0
volume_min = 0.8
volume_max = 1.5

[presets]
light = { model = "alpha", effort = "low" }
standard = { model = "alpha", effort = "high" }
deep = { model = "beta" }
max = { model = "beta" }

[budget]
hop_tokens = 2000000

[budget.default]
small = 5.0
medium = 20.0

[budget.mix]
input = 0.2
output = 0.1
cache_read = 0.6
cache_write = 0.1
)";

inline tiers::models::Manifest parse_manifest(std::string_view toml) { return tiers::models::_parse(toml_doc::parse(toml)); }

}  // namespace zembrel::testing
