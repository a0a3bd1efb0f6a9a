// The model manifest: the Claude models a pane can run, their prices and capability scores, the
// effort levels, the four tier presets and the seed values of the spend budget. It is parsed from
// the shipped `models.toml` with the user's `~/.config/zembrel/models.toml` laid over it, turned
// into a ladder of (model, effort) rungs, and converted to and from spec texts and agent flags.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/ordered_map.hpp>

namespace zembrel::tiers::models {

// A TOML document as the parser sees it: tables become objects in file order.
using Document = nlohmann::ordered_json;

// The preset (tier) names, lowest first. The manifest must define each.
inline constexpr std::array<std::string_view, 4> PRESET_NAMES{"light", "standard", "deep", "max"};

// USER_MODELS_PATH: the user's override, ~/.config/zembrel/models.toml (XDG_CONFIG_HOME does not
// move it). Read from HOME on every call.
std::string user_models_path();

// A `--model` value must be one safe token (letter or digit, then letters, digits, ".", "_", "-")
// before it may appear in a launch command.
bool is_safe_token(std::string_view value);

// One selectable setting of a Claude pane: a model id and an effort name, or no effort for a
// model that lists none. The empty effort is a value of its own, different from none.
struct Rung {
    std::string model;
    std::optional<std::string> effort;
    bool operator==(const Rung&) const = default;
};

struct Model {
    std::string id;
    double price_in = 0.0;   // dollars per million input tokens
    double price_out = 0.0;  // dollars per million output tokens
    std::int64_t context = 0;
    std::vector<std::string> efforts;  // in the order written; may be empty
    double swebench = 0.0;             // capability score
    std::optional<std::string> recommended_effort;
    std::string notes;
    bool operator==(const Model&) const = default;
};

struct Effort {
    std::string name;
    double weight = 0.0;  // added to a model's score
    double volume = 0.0;  // multiplier of a hop's token volume
    double volume_min = 0.0;
    double volume_max = 0.0;
    std::string guidance;
    bool operator==(const Effort&) const = default;
};

// A map in manifest order, looked up by key.
template <typename T>
using OrderedMap = nlohmann::ordered_map<std::string, T>;

struct BudgetSeed {
    std::int64_t min_history = 3;
    std::int64_t min_samples = 3;
    std::int64_t hop_tokens = 2000000;
    OrderedMap<double> defaults;  // spend size -> dollars
    OrderedMap<double> mix;       // token class -> share of a hop's tokens
    double cache_read_multiplier = 0.1;
    double cache_write_multiplier = 1.25;
    bool operator==(const BudgetSeed&) const = default;
};

// The parsed, validated manifest. Built once by the parser, never changed afterwards; `_ladder`
// and `_full` are filled by `_derive` before a manifest leaves the parser.
struct Manifest {
    OrderedMap<Model> models;
    OrderedMap<Effort> efforts;
    OrderedMap<Rung> presets;
    BudgetSeed budget;
    std::vector<Rung> _ladder;
    std::vector<Rung> _full;
    bool operator==(const Manifest&) const = default;
};

using ManifestPtr = std::shared_ptr<const Manifest>;


// Builds and validates a manifest from a (merged) document and derives its ladder. Throws
// MissingKey, WrongType or InvalidValue at the first fault, with the texts the user sees.
Manifest _parse(const Document& doc);

// True when `rung` names a model of `models` and an effort that model lists (none for a model
// that lists no efforts).
bool _legal(const OrderedMap<Model>& models, const Rung& rung);

}  // namespace zembrel::tiers::models
