// Tiers as the configuration sees them: which tier names an agent knows, the flags a tier stands
// for on an agent, which tier a role is configured at and runs at in a session, the command line
// of a pane, and the tier decision for a dispatcher's request.
//
// `doc` is always the parsed templates.toml (_load_templates_dict), handed in so that one
// composition reads the file once. For claude a tier may also be an exact model/effort selection
// of the model manifest ("claude-opus-5/high", or a bare model without effort levels).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <toml++/toml.h>

#include "zembrel/tiers/budget_check.hpp"
#include "zembrel/tiers/models.hpp"
#include "zembrel/tiers/tiers.hpp"
#include "zembrel/tiers/session.hpp"

namespace zembrel::config {

// The four built-in names plus the keys of [agents.<agent>.tiers], sorted.
std::set<std::string, std::less<>> known_tiers(std::string_view agent, const toml::table& doc);

// The flags `tier` stands for on `agent`: the user's [agents.<agent>.tiers] value (unless it is
// a stale seeded value), else for claude the manifest's preset or exact selection, else the stale
// value, else the built-in flags, else "". Throws InvalidValue for a user value that is not text.
std::string _tier_flags(std::string_view agent, const toml::table& doc, std::string_view tier);

// _tier_flags with templates.toml read now.
std::string tier_flags(std::string_view agent, std::string_view tier);

// What a dispatcher may request for a role on `agent`: a known tier name, or for claude an exact
// selection the manifest allows.
class Requestable {
public:
    Requestable(std::string agent, const toml::table& doc);
    bool contains(std::string_view value) const;
    // The values tiers::decide is to accept for `requested`: the tier names, and `requested`
    // itself when it is an allowed exact selection.
    std::set<std::string, std::less<>> known_for(const std::optional<std::string>& requested) const;

private:
    std::string agent_;
    std::set<std::string, std::less<>> names_;
};

// Claude's scale: a tier ranks where the rung its flags select stands on the manifest's ladder.
// Holds `doc` by reference; it must outlive the scale.
class ManifestScale final : public tiers::Scale {
public:
    ManifestScale(std::string agent, const toml::table& doc) : agent_(std::move(agent)), doc_(doc) {}
    std::optional<int> position(std::string_view value) const override;
    std::optional<int> demote_floor(std::string_view value) const override;

private:
    std::optional<tiers::models::Rung> _rung(std::string_view value) const;
    std::string agent_;
    const toml::table& doc_;
};

// The scale the tier policy ranks `agent`'s tiers on: a ManifestScale for claude, the fixed
// scale of the four names for every other agent.
std::unique_ptr<tiers::Scale> tier_scale(std::string_view agent, const toml::table& doc);

// The rung a claude tier runs at (templates.toml read now); none for other agents and for flags
// that select no allowed rung.
std::optional<tiers::models::Rung> tier_rung(std::string_view agent, std::string_view tier);

// Throws InvalidValue "Unknown tier '<tier>' for role '<role>' in <source>. Known tiers: ..."
// unless `tier` is a text among known_tiers(agent, doc).
void _validate_tier(std::string_view role, std::string_view agent, const toml::node& tier, const toml::table& doc,
                    std::string_view source);

// The tier a role is configured at: [agents.<agent>.roles], then [roles] (each validated), then
// the built-in tier, then "standard" with a warning.
std::string _resolve_configured_tier(std::string_view role, std::string_view agent, const toml::table& doc);

struct TierOptions {
    const tiers::SessionRef* session = nullptr;     // whose tier overrides apply
    const tiers::RoleValues* overrides = nullptr;   // overrides already read (instead of the session's)
};

// The tier a role runs at: the configured tier, replaced by the session's override when the tier
// policy accepts it as a justified request.
std::string _resolve_tier(std::string_view role, std::string_view agent, const toml::table& doc,
                          const TierOptions& options = {});
std::string resolved_tier(std::string_view role, std::string_view agent, const tiers::SessionRef& session);

// The pane's command line: the agent's command, the flags of the role's tier and the agent's
// common flags, empty parts left out, joined by single blanks. A `command` or `common` key of
// [agents.<agent>] replaces the built-in one, also when empty. Throws InvalidValue for an
// unknown tier in a role table or a value that is not text.
std::string _resolve_command(std::string_view role, std::string_view agent, const toml::table& doc,
                             const TierOptions& options = {});

// The tier request of a hand-off or dispatch: `tier` unless a model or effort is asked for on
// claude, which gives "model/effort" from the role's current rung and the manifest ("?/effort"
// without a current rung; a bare model when the model has no effort to give).
std::optional<std::string> compose_selection(std::string_view role, std::string_view agent,
                                             const std::optional<std::string>& tier,
                                             const std::optional<std::string>& model,
                                             const std::optional<std::string>& effort);

struct DecisionOptions {
    const tiers::SessionRef* session = nullptr;  // with a request: the spend budget's ceiling applies
    std::optional<std::string> dispatcher{};
    std::optional<std::string> why{};
    tiers::Evidence evidence{};
};

// The tier policy's decision on a dispatcher's request for the role (raise rules applied).
tiers::Decision tier_decision(std::string_view role, std::string_view agent, const std::optional<std::string>& requested,
                              const DecisionOptions& options = {});

// How the spend budget resolves a role's tier and rung through this layer.
tiers::budget::TierResolver tier_resolver();

// The word after the first word equal to `flag` in the shell-style split of `flags`; none when
// there is none. Throws InvalidValue for text that cannot be split.
std::optional<std::string> _flag_value(std::string_view flags, std::string_view flag);

using ModelEffort = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The "--model" and "--effort" values of the tier's flags on `agent` (templates.toml read now).
ModelEffort tier_model_effort(std::string_view role, std::string_view agent, std::string_view tier);

// The "--model" and "--effort" values of a command line; (none, none) when it cannot be split.
ModelEffort command_tune(std::string_view command);

}  // namespace zembrel::config
