#include "zembrel/tiers/models.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>

#include "zembrel/support/strings.hpp"
#include "zembrel/tiers/models_ladder.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::tiers::models {

namespace {

using json_values::type_name;

std::string value_repr(const Document& value) { return json_values::py_repr(value); }

// A manifest number: an integer, a float or text that spells a number. Non-finite values are
// refused: they would poison every cost and the ladder's sort order.
double to_number(const Document& value, std::string_view key) {
    const double number = json_values::to_real(value);
    if (!std::isfinite(number)) {
        throw InvalidValue("'" + std::string(key) + "' must be a finite number, not " + pyfmt::float_repr(number));
    }
    return number;
}

// A manifest integer: an integer, a finite float (truncated toward zero) or text that spells an
// integer.
std::int64_t to_integer(const Document& value) { return json_values::to_integer(value); }

// Free text ("notes", "guidance"): text stays as it is, anything else becomes its written form.
std::string to_text(const Document& value) { return json_values::py_str(value); }

const Document& required(const Document& table, std::string_view key) {
    const auto it = table.find(std::string(key));
    if (it == table.end()) throw MissingKey(std::string(key));
    return *it;
}

// A table of the document, or an empty object when the key is absent.
const Document& table_or_empty(const Document& doc, std::string_view key, std::string_view what) {
    static const Document empty = Document::object();
    const auto it = doc.find(std::string(key));
    if (it == doc.end()) return empty;
    if (!it->is_object()) throw WrongType(std::string(what) + " must be a table, not '" + type_name(*it) + "'");
    return *it;
}

const Document& entry_table(const Document& entry, std::string_view what) {
    if (!entry.is_object()) throw WrongType(std::string(what) + " must be a table, not '" + type_name(entry) + "'");
    return entry;
}

Model parse_model(const std::string& id, const Document& raw, std::vector<Document>& raw_efforts) {
    const Document& table = entry_table(raw, "model '" + id + "'");
    Model model;
    model.id = id;
    model.price_in = to_number(required(table, "price_in"), "price_in");
    model.price_out = to_number(required(table, "price_out"), "price_out");
    model.context = to_integer(required(table, "context"));
    raw_efforts.clear();
    if (const auto it = table.find("efforts"); it != table.end()) {
        if (!it->is_array()) throw WrongType("'efforts' of model '" + id + "' must be an array, not '" + type_name(*it) + "'");
        for (const Document& effort : *it) {
            raw_efforts.push_back(effort);
            // Only texts can name an [efforts] entry; anything else is reported as missing below.
            if (effort.is_string()) model.efforts.push_back(effort.get<std::string>());
        }
    }
    model.swebench = to_number(required(table, "swebench"), "swebench");
    if (const auto it = table.find("recommended_effort"); it != table.end() && it->is_string()) {
        model.recommended_effort = it->get<std::string>();
    }
    if (const auto it = table.find("notes"); it != table.end()) model.notes = to_text(*it);
    return model;
}

Effort parse_effort(const std::string& name, const Document& raw) {
    const Document& table = entry_table(raw, "effort '" + name + "'");
    Effort effort;
    effort.name = name;
    effort.volume = to_number(required(table, "volume"), "volume");
    effort.weight = to_number(required(table, "weight"), "weight");
    const auto min_it = table.find("volume_min");
    effort.volume_min = min_it == table.end() ? effort.volume : to_number(*min_it, "volume_min");
    const auto max_it = table.find("volume_max");
    effort.volume_max = max_it == table.end() ? effort.volume : to_number(*max_it, "volume_max");
    if (const auto it = table.find("guidance"); it != table.end()) effort.guidance = to_text(*it);
    return effort;
}

// ['a', 'b'] as the messages write a list of values already in their repr.
std::string names_list(const std::vector<std::string>& reprs) { return "[" + strings::join(reprs, ", ") + "]"; }

BudgetSeed parse_budget(const Document& doc) {
    BudgetSeed seed;
    const Document& budget = table_or_empty(doc, "budget", "[budget]");
    if (const auto it = budget.find("min_history"); it != budget.end()) seed.min_history = to_integer(*it);
    if (const auto it = budget.find("min_samples"); it != budget.end()) seed.min_samples = to_integer(*it);
    if (const auto it = budget.find("hop_tokens"); it != budget.end()) seed.hop_tokens = to_integer(*it);
    for (const auto& [size, amount] : table_or_empty(budget, "default", "[budget.default]").items()) {
        seed.defaults[size] = to_number(amount, size);
    }
    for (const auto& [kind, share] : table_or_empty(budget, "mix", "[budget.mix]").items()) {
        seed.mix[kind] = to_number(share, kind);
    }
    const Document& cache = table_or_empty(budget, "cache", "[budget.cache]");
    if (const auto it = cache.find("read_multiplier"); it != cache.end()) {
        seed.cache_read_multiplier = to_number(*it, "read_multiplier");
    }
    if (const auto it = cache.find("write_multiplier"); it != cache.end()) {
        seed.cache_write_multiplier = to_number(*it, "write_multiplier");
    }
    return seed;
}

// A preset as written, kept raw until its legality is tested: a model or effort that is not
// text can never be legal, but the message still shows it.
struct RawPreset {
    std::string name;
    Document model;
    std::optional<Document> effort;
};

}  // namespace

std::string user_models_path() { return paths::expanduser("~/.config/zembrel/models.toml"); }

bool is_safe_token(std::string_view value) {
    const auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (value.empty() || !alnum(value.front())) return false;
    for (const char c : value) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool _legal(const OrderedMap<Model>& models, const Rung& rung) {
    const auto it = models.find(rung.model);
    if (it == models.end()) return false;
    const std::vector<std::string>& efforts = it->second.efforts;
    if (efforts.empty()) return !rung.effort.has_value();
    if (!rung.effort) return false;
    for (const std::string& effort : efforts) {
        if (effort == *rung.effort) return true;
    }
    return false;
}

Manifest _parse(const Document& doc) {
    Manifest manifest;

    // 1. Models, keys in record order so the first missing key is the one reported.
    std::vector<std::pair<std::string, std::vector<Document>>> listed_efforts;
    for (const auto& [id, raw] : table_or_empty(doc, "models", "[models]").items()) {
        std::vector<Document> raw_efforts;
        manifest.models[id] = parse_model(id, raw, raw_efforts);
        listed_efforts.emplace_back(id, std::move(raw_efforts));
    }

    // 2. Efforts.
    for (const auto& [name, raw] : table_or_empty(doc, "efforts", "[efforts]").items()) {
        manifest.efforts[name] = parse_effort(name, raw);
    }

    // 3. Every effort a model lists needs an [efforts] entry.
    for (const auto& [id, raw_efforts] : listed_efforts) {
        std::vector<std::string> missing;
        for (const Document& effort : raw_efforts) {
            if (!effort.is_string() || !manifest.efforts.count(effort.get<std::string>())) {
                missing.push_back(value_repr(effort));
            }
        }
        if (!missing.empty()) {
            throw InvalidValue("model '" + id + "' lists effort(s) with no [efforts] entry: " + names_list(missing));
        }
    }

    // 4. Presets, as written.
    std::vector<RawPreset> raw_presets;
    for (const auto& [name, raw] : table_or_empty(doc, "presets", "[presets]").items()) {
        const Document& table = entry_table(raw, "preset '" + name + "'");
        RawPreset preset{name, required(table, "model"), std::nullopt};
        if (const auto it = table.find("effort"); it != table.end()) preset.effort = *it;
        raw_presets.push_back(std::move(preset));
    }

    // 5. The four names must all be there.
    std::vector<std::string> missing;
    for (const std::string_view name : PRESET_NAMES) {
        const bool found = std::any_of(raw_presets.begin(), raw_presets.end(),
                                       [&](const RawPreset& p) { return p.name == name; });
        if (!found) missing.push_back(pyfmt::repr(std::string(name)));
    }
    if (!missing.empty()) throw InvalidValue("[presets] is missing " + names_list(missing));

    // 6. Each preset must be a legal pair.
    for (const RawPreset& preset : raw_presets) {
        const bool texts = preset.model.is_string() && (!preset.effort || preset.effort->is_string());
        std::optional<Rung> rung;
        if (texts) {
            rung = Rung{preset.model.get<std::string>(),
                        preset.effort ? std::optional<std::string>(preset.effort->get<std::string>()) : std::nullopt};
        }
        if (!rung || !_legal(manifest.models, *rung)) {
            const std::string effort = preset.effort ? value_repr(*preset.effort) : "None";
            throw InvalidValue("preset '" + preset.name + "' = (" + value_repr(preset.model) + ", " + effort +
                               ") is not a legal (model, effort) pair");
        }
        manifest.presets[preset.name] = *rung;
    }

    // 7. Budget seed; 8. the ladder.
    manifest.budget = parse_budget(doc);
    return _derive(manifest);
}

}  // namespace zembrel::tiers::models
