/*
 * Scores rungs by capability and expected cost, and builds the ladder from those two figures.
 * `_derive` lists every rung, sorts the list by OrderKey and drops dominated rungs unless a preset
 * names them. It stores the results in the manifest, where position and demote_floor look them up,
 * so those two find nothing in a manifest that has not been derived. While deriving, the manifest
 * must be passed on explicitly, since a null pointer means the loaded one, which may still be
 * under construction.
 */
#include "zembrel/tiers/models_ladder.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <set>

#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::tiers::models {

namespace {

// An unknown id throws instead of scoring zero, so capability and cost need a rung whose names the
// manifest defines.
const Model& model_of(const Manifest& manifest, std::string_view id) {
    const auto it = manifest.models.find(std::string(id));
    if (it == manifest.models.end()) throw MissingKey(std::string(id));
    return it->second;
}

const Effort& effort_of(const Manifest& manifest, const std::string& name) {
    const auto it = manifest.efforts.find(name);
    if (it == manifest.efforts.end()) throw MissingKey(name);
    return it->second;
}

// A token class missing from the mix has share 0 and adds nothing to the price.
double mix_share(const BudgetSeed& budget, const char* kind) {
    const auto it = budget.mix.find(kind);
    return it == budget.mix.end() ? 0.0 : it->second;
}

// A total order on doubles that agrees with `<` on ordinary numbers (so -0.0 equals 0.0) and
// still orders NaN, so a sort never meets an inconsistent comparison.
std::weak_ordering compare_doubles(double a, double b) {
    if (a < b) return std::weak_ordering::less;
    if (b < a) return std::weak_ordering::greater;
    // Neither is less here, so two ordinary numbers are equal. Only a NaN may reach strong_order,
    // which would otherwise rank -0.0 below 0.0.
    if (!std::isnan(a) && !std::isnan(b)) return std::weak_ordering::equivalent;
    const auto order = std::strong_order(a, b);
    if (order < 0) return std::weak_ordering::less;
    if (order > 0) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

// The ladder's order: capability ascending, then the dearer rung first, then model id, then
// effort name (the empty text for none).
struct OrderKey {
    double capability;
    double negated_cost;
    // Borrowed from the rung, which must stay in place as long as the key is used. The effort is a
    // copy because value_or returns a temporary.
    const std::string* model;
    std::string effort;

    std::weak_ordering operator<=>(const OrderKey& other) const {
        if (auto c = compare_doubles(capability, other.capability); c != 0) return c;
        if (auto c = compare_doubles(negated_cost, other.negated_cost); c != 0) return c;
        if (auto c = *model <=> *other.model; c != 0) return c;
        return effort <=> other.effort;
    }
};

OrderKey order_key(const Rung& rung, const Manifest& manifest) {
    // Cost is negated so that an ascending sort puts the dearer of two equally capable rungs
    // first.
    return OrderKey{capability(rung, &manifest), -expected_cost(rung, &manifest), &rung.model, rung.effort.value_or("")};
}

}  // namespace

bool is_legal(const Rung& rung, const Manifest* manifest) {
    const ManifestRef m(manifest);
    return _legal(m->models, rung);
}

double capability(const Rung& rung, const Manifest* manifest) {
    const ManifestRef m(manifest);
    const Model& model = model_of(*m, rung.model);
    const double weight = rung.effort ? effort_of(*m, *rung.effort).weight : 0.0;
    return model.swebench + weight;
}

double price_per_token(std::string_view model_id, const Manifest* manifest) {
    const ManifestRef m(manifest);
    const Model& model = model_of(*m, model_id);
    const BudgetSeed& budget = m->budget;
    // Cached tokens are priced as multiples of the input price. With prices 4 in and 20 out,
    // multipliers 0.1 and 1.25, and shares 0.5 read, 0.2 write, 0.1 input and 0.2 output, the sum
    // is 0.2 + 1.0 + 0.4 + 4.0 = 5.6 dollars per million.
    double per_million = mix_share(budget, "cache_read") * budget.cache_read_multiplier * model.price_in;
    per_million += mix_share(budget, "cache_write") * budget.cache_write_multiplier * model.price_in;
    per_million += mix_share(budget, "input") * model.price_in;
    per_million += mix_share(budget, "output") * model.price_out;
    return per_million / 1000000;
}

double _volume(const Rung& rung, const Manifest& manifest, Which which) {
    // Without an effort all three volumes are 1, so the lowest and highest cost are the same.
    if (!rung.effort) return 1.0;
    const Effort& effort = effort_of(manifest, *rung.effort);
    switch (which) {
        case Which::volume_min: return effort.volume_min;
        case Which::volume_max: return effort.volume_max;
        case Which::volume: break;
    }
    return effort.volume;
}

double expected_cost(const Rung& rung, const Manifest* manifest, Which which) {
    const ManifestRef m(manifest);
    // At 5.6 dollars per million tokens, a volume of 1.5 and 2000000 hop tokens, a hop costs 16.8
    // dollars.
    return price_per_token(rung.model, m.get()) * _volume(rung, *m, which) * static_cast<double>(m->budget.hop_tokens);
}

std::vector<Rung> all_rungs(const Manifest* manifest) {
    const ManifestRef m(manifest);
    std::vector<Rung> rungs;
    for (const auto& [id, model] : m->models) {
        if (model.efforts.empty()) {
            rungs.push_back(Rung{id, std::nullopt});
        } else {
            for (const std::string& effort : model.efforts) rungs.push_back(Rung{id, effort});
        }
    }
    return rungs;
}

bool _dominated(const Rung& a, const std::vector<Rung>& others, const Manifest& manifest) {
    const double cap_a = capability(a, &manifest);
    const double low_a = expected_cost(a, &manifest, Which::volume_min);
    for (const Rung& b : others) {
        if (b == a) continue;
        const double cap_b = capability(b, &manifest);
        const double high_b = expected_cost(b, &manifest, Which::volume_max);
        // The highest cost of `b` is held against the lowest cost of `a`, so overlapping cost
        // ranges do not dominate unless they only touch. If `a` scores 70 and costs 4 to 6, a `b`
        // scoring 75 at 2 to 4 dominates it, but at 2 to 5 it does not. One comparison must be
        // strict, or two equal rungs would remove each other.
        if (cap_b >= cap_a && high_b <= low_a && (cap_b > cap_a || high_b < low_a)) return true;
    }
    return false;
}

Manifest _derive(const Manifest& manifest) {
    std::vector<Rung> full = all_rungs(&manifest);
    std::vector<std::pair<OrderKey, std::size_t>> keyed;
    keyed.reserve(full.size());
    // Keys are computed once per rung and point into `full`, so `full` must not change until the
    // sort is done.
    for (std::size_t i = 0; i < full.size(); ++i) keyed.emplace_back(order_key(full[i], manifest), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<Rung> sorted;
    sorted.reserve(full.size());
    for (const auto& entry : keyed) sorted.push_back(full[entry.second]);

    std::vector<Rung> ladder_rungs;
    for (const Rung& rung : sorted) {
        const bool preset = std::any_of(manifest.presets.begin(), manifest.presets.end(),
                                        [&](const auto& p) { return p.second == rung; });
        // A preset's rung stays even when dominated, so that position can find it. Dominance is
        // tested against the whole sorted list, including rungs that are themselves dropped.
        if (preset || !_dominated(rung, sorted, manifest)) ladder_rungs.push_back(rung);
    }

    Manifest derived{manifest.models, manifest.efforts, manifest.presets, manifest.budget, {}, {}};
    derived._ladder = std::move(ladder_rungs);
    derived._full = std::move(sorted);
    return derived;
}

const std::vector<Rung>& ladder(const Manifest& manifest) { return manifest._ladder; }
const std::vector<Rung>& full_ladder(const Manifest& manifest) { return manifest._full; }

std::optional<int> position(const Rung& rung, const Manifest* manifest) {
    const ManifestRef m(manifest);
    const std::vector<Rung>& rungs = m->_ladder;
    const auto it = std::find(rungs.begin(), rungs.end(), rung);
    if (it == rungs.end()) return std::nullopt;
    return static_cast<int>(it - rungs.begin());
}

std::optional<int> demote_floor(const Rung& rung, const Manifest* manifest) {
    const ManifestRef m(manifest);
    const std::optional<int> own = position(rung, m.get());
    if (!own) return std::nullopt;
    std::optional<int> nearest;
    for (const auto& [name, preset] : m->presets) {
        const std::optional<int> at = position(preset, m.get());
        // Takes the highest preset strictly below the rung, whatever order the presets are in; a
        // preset that is off the ladder is skipped. With presets at 1, 4 and 7, a rung at 6 gets
        // floor 4 and a rung at 4 gets 1.
        if (at && *at < *own && (!nearest || *at > *nearest)) nearest = at;
    }
    if (nearest) return nearest;
    // With no preset below, the floor is one step down, and position 0 stays at 0.
    return std::max(*own - 1, 0);
}

}  // namespace zembrel::tiers::models
