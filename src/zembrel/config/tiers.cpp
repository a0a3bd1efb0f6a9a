/*
 * Settles which tier a role runs at on an agent, then turns that tier into flags and a command
 * line. _resolve_configured_tier reads the configuration, _resolve_tier puts a session's override
 * through tiers::decide, _tier_flags finds the flags and _resolve_command joins the pieces.
 * tier_decision judges a new request against the same configured tier, with a budget ceiling
 * added, and compose_selection builds such a request from a model and an effort. Claude is the
 * special case: its tiers are ranked by the model and effort in their flags, and it takes model
 * specs beside tier names. Functions without a `doc` parameter load the templates file themselves
 * when they need it.
 */
#include "zembrel/config/tiers.hpp"

#include <algorithm>

#include "zembrel/config/config.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/config/toml.hpp"
#include "zembrel/tiers/models_flags.hpp"
#include "zembrel/tiers/models_ladder.hpp"
#include "zembrel/tiers/models_loader.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::config {

namespace {

const toml::table* agent_table(const toml::table& doc, std::string_view agent) {
    return table_at(&doc, {"agents", agent});
}


bool is_stale(std::string_view agent, std::string_view tier, std::string_view flags) {
    // All three fields have to match exactly, so a seeded line in which the user changed a single
    // flag counts as the user's own.
    return std::any_of(STALE_SEEDED_TIERS.begin(), STALE_SEEDED_TIERS.end(), [&](const StaleTier& stale) {
        return stale.agent == agent && stale.tier == tier && stale.flags == flags;
    });
}

// A text value of the templates file that a command line is joined from.
const std::string& text_value(const toml::node& node, std::string_view key, const std::string& table) {
    // Returns a reference, not a copy: it is to be used only while the parsed document lives.
    if (const std::string* text = text_of(&node)) return *text;
    throw InvalidValue("Invalid value for '" + std::string(key) + "' in " + table + ": expected text, got " +
                       value_str(node));
}

}  // namespace

std::set<std::string, std::less<>> known_tiers(std::string_view agent, const toml::table& doc) {
    std::set<std::string, std::less<>> names(TIER_NAMES.begin(), TIER_NAMES.end());
    if (const toml::table* user = table_at(agent_table(doc, agent), {"tiers"})) {
        // The user's names add to the built-in ones and cannot remove any. The key alone makes a
        // tier known; a value that is not text fails later, when _tier_flags reads it.
        for (const auto& [key, value] : *user) names.emplace(key.str());
    }
    return names;
}

std::string _tier_flags(std::string_view agent, const toml::table& doc, std::string_view tier) {
    const toml::node* user = value_at(table_at(agent_table(doc, agent), {"tiers"}), tier);
    const std::string* user_flags = nullptr;
    if (user != nullptr) {
        // A value that is not text throws here, before any fallback is tried. Stale flags are kept
        // in user_flags as a later resort.
        user_flags = &text_value(*user, tier, "[agents." + std::string(agent) + ".tiers]");
        if (!is_stale(agent, tier, *user_flags)) return *user_flags;
    }
    // For claude the manifest comes next: a stale "max" entry gives way to the manifest's "max"
    // flags.
    if (agent == "claude") {
        if (std::optional<std::string> flags = tiers::models::tier_flags(tier)) return *flags;
    }
    // Reached with stale flags only when the manifest has none for the tier. A tier found nowhere
    // yields empty flags, not an error.
    if (user_flags != nullptr) return *user_flags;
    return builtin_tier_flags(agent, tier).value_or("");
}

std::string tier_flags(std::string_view agent, std::string_view tier) {
    return _tier_flags(agent, _load_templates_dict(), tier);
}

// known_tiers reads the member, because the parameter has been moved from by then. agent_
// therefore has to be declared ahead of names_ in the class.
Requestable::Requestable(std::string agent, const toml::table& doc)
    : agent_(std::move(agent)), names_(known_tiers(agent_, doc)) {}

bool Requestable::contains(std::string_view value) const {
    if (names_.count(value) != 0) return true;
    // Claude also takes values that are no tier name, as long as they parse as a model spec.
    return agent_ == "claude" && tiers::models::parse_spec(value).has_value();
}

std::set<std::string, std::less<>> Requestable::known_for(const std::optional<std::string>& requested) const {
    // tiers::decide works from a finite set of names, while specs are open-ended, so the one
    // requested is added to a copy. A value that is not requestable stays out.
    std::set<std::string, std::less<>> known = names_;
    if (requested && contains(*requested)) known.insert(*requested);
    return known;
}

std::optional<tiers::models::Rung> ManifestScale::_rung(std::string_view value) const {
    // The rung comes from the flags, not the name: a user who gives "deep" other flags moves it on
    // the scale.
    return tiers::models::rung_of_flags(_tier_flags(agent_, doc_, value));
}

std::optional<int> ManifestScale::position(std::string_view value) const {
    // Flags that name no rung have no position, so such a tier cannot be ranked by this scale.
    const std::optional<tiers::models::Rung> rung = _rung(value);
    return rung ? tiers::models::position(*rung) : std::nullopt;
}

std::optional<int> ManifestScale::demote_floor(std::string_view value) const {
    const std::optional<tiers::models::Rung> rung = _rung(value);
    return rung ? tiers::models::demote_floor(*rung) : std::nullopt;
}

std::unique_ptr<tiers::Scale> tier_scale(std::string_view agent, const toml::table& doc) {
    if (agent == "claude") return std::make_unique<ManifestScale>(std::string(agent), doc);
    return std::make_unique<tiers::TierScale>();
}

std::optional<tiers::models::Rung> tier_rung(std::string_view agent, std::string_view tier) {
    // Rungs exist for claude alone; for other agents the file is not even read.
    if (agent != "claude") return std::nullopt;
    return tiers::models::rung_of_flags(tier_flags(agent, tier));
}

void _validate_tier(std::string_view role, std::string_view agent, const toml::node& tier, const toml::table& doc,
                    std::string_view source) {
    // Only tier names pass, not the model specs that Requestable admits: on claude a spec can be
    // requested for a session but not written as a role's tier in the file.
    const std::set<std::string, std::less<>> known = known_tiers(agent, doc);
    if (const std::string* name = text_of(&tier); name != nullptr && known.count(*name) != 0) return;
    throw InvalidValue("Unknown tier '" + value_str(tier) + "' for role '" + std::string(role) + "' in " +
                       std::string(source) + ". Known tiers: " + strings::join(known));
}

std::string _resolve_configured_tier(std::string_view role, std::string_view agent, const toml::table& doc) {
    // The agent's own table goes before the general one: with reviewer "deep" in
    // [agents.codex.roles] and "light" in [roles], codex gets "deep" and claude "light". An
    // unknown tier in the first throws instead of falling through to the second.
    if (const toml::node* tier = value_at(table_at(agent_table(doc, agent), {"roles"}), role)) {
        _validate_tier(role, agent, *tier, doc, "[agents." + std::string(agent) + ".roles]");
        // text_of gives no null here, because _validate_tier throws for anything but a known text.
        return *text_of(tier);
    }
    if (const toml::node* tier = value_at(table_at(&doc, {"roles"}), role)) {
        _validate_tier(role, agent, *tier, doc, "[roles]");
        return *text_of(tier);
    }
    // Roles the user left out take their built-in tier, such as "max" for analyst; a role outside
    // that table gets "standard" with a warning.
    if (const std::optional<std::string_view> tier = role_tier(role)) return std::string(*tier);
    log::Logger("zembrel.config")
        .warning(pyfmt::format("Role '%s' has no configured tier; defaulting to 'standard'.", {role}));
    return "standard";
}

std::string _resolve_tier(std::string_view role, std::string_view agent, const toml::table& doc,
                          const TierOptions& options) {
    std::string configured = _resolve_configured_tier(role, agent, doc);
    if (options.session == nullptr && options.overrides == nullptr) return configured;
    // Overrides passed in win over the session's stored ones. The early return above ensures there
    // is a session to read when none were passed.
    const tiers::RoleValues overrides = options.overrides ? *options.overrides : tiers::read_overrides(*options.session);
    std::optional<std::string> requested;
    if (const auto found = overrides.find(std::string(role)); found != overrides.end()) requested = found->second;
    const Requestable requestable(std::string(agent), doc);
    // Held in a local because decide gets a bare pointer to it.
    const std::unique_ptr<tiers::Scale> scale = tier_scale(agent, doc);
    // A stored override is a justified request from a privileged source: only whether it is
    // requestable, the analyst's raise-only rule and the role's floor apply.
    const tiers::Decision decision = tiers::decide(role, {.configured = configured,
                                                          .requested = requested,
                                                          .known = requestable.known_for(requested),
                                                          .scale = scale.get(),
                                                          .justified = true});
    // An absent or empty decision leaves the configured tier in force.
    if (decision.applied && !decision.applied->empty()) return *decision.applied;
    return configured;
}

std::string resolved_tier(std::string_view role, std::string_view agent, const tiers::SessionRef& session) {
    return _resolve_tier(role, agent, _load_templates_dict(), {.session = &session});
}

std::string _resolve_command(std::string_view role, std::string_view agent, const toml::table& doc,
                             const TierOptions& options) {
    const std::string tier = _resolve_tier(role, agent, doc, options);
    const toml::table* table = agent_table(doc, agent);
    const AgentDefaults* defaults = agent_defaults(agent);
    const std::string flags = _tier_flags(agent, doc, tier);
    const std::string where = "[agents." + std::string(agent) + "]";
    auto part = [&](std::string_view key, std::string_view fallback) {
        // A key that is present wins even when its text is empty: common = "" for cursor drops
        // "--force" instead of restoring the default.
        if (const toml::node* value = value_at(table, key)) return text_value(*value, key, where);
        return std::string(fallback);
    };
    // An agent outside the built-in table has no defaults, so its program comes from the user's
    // table or is left out of the line.
    const std::string program = part("command", defaults ? defaults->command : "");
    const std::string common = part("common", defaults ? defaults->common : "");
    std::string line;
    // The order is program, tier flags, common flags. With flags "--model m", claude gives "claude
    // --model m --permission-mode auto"; with empty flags, cursor gives "cursor-agent --force",
    // without a double blank.
    for (const std::string* piece : {&program, &flags, &common}) {
        if (piece->empty()) continue;
        if (!line.empty()) line += ' ';
        line += *piece;
    }
    return line;
}

std::optional<std::string> compose_selection(std::string_view role, std::string_view agent,
                                             const std::optional<std::string>& tier,
                                             const std::optional<std::string>& model,
                                             const std::optional<std::string>& effort) {
    if (!model && !effort) return tier;
    // Model and effort apply to claude only; for another agent they are dropped and the tier, if
    // there is one, is returned.
    if (agent != "claude") return tier;
    const toml::table doc = _load_templates_dict();
    // The starting point is the configured tier, not a session's override.
    const std::string configured = _resolve_configured_tier(role, agent, doc);
    const std::optional<tiers::models::Rung> current = tiers::models::rung_of_flags(_tier_flags(agent, doc, configured));
    // With an effort alone, the configured tier's model is kept: model "m" and effort "high" give
    // "m/high", and flags without a rung give "?/high".
    if (!model) return (current ? current->model : std::string("?")) + "/" + *effort;
    std::optional<std::string> chosen = effort;
    if (!chosen) {
        const std::optional<std::string> wanted = current ? current->effort : std::nullopt;
        const tiers::models::ManifestPtr manifest = tiers::models::load();
        if (const auto found = manifest->models.find(*model);
            found != manifest->models.end() && !found->second.efforts.empty()) {
            const std::vector<std::string>& efforts = found->second.efforts;
            // With a model alone, the configured effort carries over if the new model lists it:
            // "high" stays for a model with low and high, but one with low and medium gets the
            // recommended effort.
            if (wanted && std::find(efforts.begin(), efforts.end(), *wanted) != efforts.end()) {
                chosen = wanted;
            } else {
                chosen = tiers::models::effort_recommendation(*model, manifest.get());
            }
        }
        // A model missing from the manifest, or listed without efforts, is returned bare, with no
        // slash.
        if (!chosen) return *model;
    }
    return *model + "/" + *chosen;
}

tiers::Decision tier_decision(std::string_view role, std::string_view agent, const std::optional<std::string>& requested,
                              const DecisionOptions& options) {
    const toml::table doc = _load_templates_dict();
    const std::string configured = _resolve_configured_tier(role, agent, doc);
    std::optional<int> ceiling;
    // The spend budget is consulted only for a real request in a session.
    if (options.session != nullptr && requested) {
        // Without a session or a request the ceiling stays empty, and decide applies no budget
        // limit.
        ceiling = tiers::budget::ceiling_position(*options.session, std::string(role), std::string(agent), tier_resolver());
    }
    const Requestable requestable(std::string(agent), doc);
    const std::unique_ptr<tiers::Scale> scale = tier_scale(agent, doc);
    // Unlike in _resolve_tier, the request is not marked as justified; its reason and evidence are
    // handed over for decide to weigh.
    return tiers::decide(role, {.configured = configured,
                                .requested = requested,
                                .known = requestable.known_for(requested),
                                .dispatcher = options.dispatcher,
                                .scale = scale.get(),
                                .ceiling = ceiling,
                                .why = options.why,
                                .evidence = options.evidence});
}

tiers::budget::TierResolver tier_resolver() {
    // The callbacks capture nothing, so the result can outlive this call; the first loads the
    // templates file each time it is called, and so sees later edits.
    return {
        [](const std::string& role, const std::string& agent, const tiers::SessionRef& session) {
            return resolved_tier(role, agent, session);
        },
        [](const std::string& agent, const std::string& tier) { return tier_rung(agent, tier); },
    };
}

std::optional<std::string> _flag_value(std::string_view flags, std::string_view flag) {
    // Splitting by shell rules keeps a quoted value with blanks in one piece and matches the flag
    // as a whole word.
    const std::vector<std::string> words = shlex::split(flags);
    return tiers::models::_after(words, flag);
}

ModelEffort tier_model_effort(std::string_view /*role*/, std::string_view agent, std::string_view tier) {
    // The user's own flags count here too, since they come through tier_flags. The role does not
    // affect the result.
    const std::string flags = tier_flags(agent, tier);
    return {_flag_value(flags, "--model"), _flag_value(flags, "--effort")};
}

ModelEffort command_tune(std::string_view command) {
    try {
        return {_flag_value(command, "--model"), _flag_value(command, "--effort")};
    } catch (const InvalidValue&) {
        // A command line that cannot be split into words reports neither value, whereas
        // tier_model_effort lets the same error through to its caller.
        return {std::nullopt, std::nullopt};
    }
}

}  // namespace zembrel::config
