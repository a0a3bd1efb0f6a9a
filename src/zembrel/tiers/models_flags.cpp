/*
 * Turns rungs into spec texts and agent flags and back, and checks the model flags of a launch
 * command. When text is read, it is split into a rung that is returned only if `_legal` accepts
 * it; writing checks nothing. A null manifest argument is resolved through ManifestRef, while
 * tier_flags and check_command load the manifest once and hold it for the whole call.
 */
#include "zembrel/tiers/models_flags.hpp"

#include <algorithm>

#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::tiers::models {

namespace {

// The words of a command line as a POSIX shell splits them; none when it cannot be split.
std::optional<std::vector<std::string>> split_words(std::string_view text) {
    try {
        return shlex::split(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

std::string spec_for(const Rung& rung) {
    if (!rung.effort) return rung.model;
    return rung.model + "/" + *rung.effort;
}

std::optional<Rung> parse_spec(std::string_view value, const Manifest* manifest) {
    const std::string text = pyfmt::strip(value);
    Rung rung;
    if (const auto slash = text.find('/'); slash == std::string::npos) {
        rung.model = text;
    } else {
        rung.model = text.substr(0, slash);
        // A trailing slash gives the empty effort, not none: "m/" becomes {m, ""}, while plain "m"
        // becomes {m, none}. In "a/b/c" the effort is "b/c".
        rung.effort = text.substr(slash + 1);
    }
    const ManifestRef m(manifest);
    if (!_legal(m->models, rung)) return std::nullopt;
    return rung;
}

std::string flags_for(const Rung& rung) {
    std::string flags = "--model " + rung.model;
    // The empty effort is written like none, so such a rung read back by rung_of_flags has no
    // effort.
    if (rung.effort && !rung.effort->empty()) flags += " --effort " + *rung.effort;
    return flags;
}

std::optional<Rung> preset_rung(std::string_view name, const Manifest* manifest) {
    const ManifestRef m(manifest);
    const auto it = m->presets.find(std::string(name));
    if (it == m->presets.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> tier_flags(std::string_view value) {
    const ManifestPtr manifest = load();
    // Presets are tried first, so a preset name hides a model id spelled the same. Both lookups
    // use the one manifest held here.
    std::optional<Rung> rung = preset_rung(value, manifest.get());
    if (!rung) rung = parse_spec(value, manifest.get());
    if (!rung) return std::nullopt;
    return flags_for(*rung);
}

std::optional<std::string> _after(const std::vector<std::string>& tokens, std::string_view flag) {
    const auto it = std::find(tokens.begin(), tokens.end(), flag);
    // A flag that is the last word has no value; the end test must come first, because `it + 1` is
    // invalid at the end.
    if (it == tokens.end() || it + 1 == tokens.end()) return std::nullopt;
    return *(it + 1);
}

std::optional<Rung> rung_of_flags(std::string_view flags, const Manifest* manifest) {
    const auto words = split_words(flags);
    if (!words) return std::nullopt;
    std::optional<std::string> model = _after(*words, "--model");
    if (!model) return std::nullopt;
    Rung rung{std::move(*model), _after(*words, "--effort")};
    const ManifestRef m(manifest);
    if (!_legal(m->models, rung)) return std::nullopt;
    return rung;
}

std::optional<std::string> effort_recommendation(std::string_view model_id, const Manifest* manifest) {
    const ManifestRef m(manifest);
    const auto it = m->models.find(std::string(model_id));
    if (it == m->models.end() || it->second.efforts.empty()) return std::nullopt;
    const Model& model = it->second;
    // A recommendation counts only if the model lists it. With efforts low, high and a
    // recommendation of max, the result is high, the last one listed.
    if (model.recommended_effort &&
        std::find(model.efforts.begin(), model.efforts.end(), *model.recommended_effort) != model.efforts.end()) {
        return model.recommended_effort;
    }
    return model.efforts.back();
}

std::optional<std::string> check_command(std::string_view command) {
    const auto words = split_words(command);
    if (!words) return std::nullopt;
    const ManifestPtr manifest = load();
    const std::optional<std::string> model = _after(*words, "--model");
    const std::optional<std::string> effort = _after(*words, "--effort");
    // Tested before the effort, so a bad model value is reported even when no effort was given.
    if (model && !is_safe_token(*model)) return "unsafe --model value " + pyfmt::repr(*model);
    if (!effort) return std::nullopt;
    if (!manifest->efforts.count(*effort)) return "unknown --effort value " + pyfmt::repr(*effort);
    // The pairing is tested only for a model the manifest has and that lists efforts; otherwise a
    // known effort passes.
    const auto it = manifest->models.find(model.value_or(""));
    if (it != manifest->models.end()) {
        const std::vector<std::string>& listed = it->second.efforts;
        if (!listed.empty() && std::find(listed.begin(), listed.end(), *effort) == listed.end()) {
            return "--effort " + *effort + " is not available on " + model.value_or("None");
        }
    }
    return std::nullopt;
}

}  // namespace zembrel::tiers::models
