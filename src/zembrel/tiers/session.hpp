// What a workspace session has learned about the models of its panes, kept in two JSON files in
// the session directory: the tier overrides granted by tier requests ("tier-overrides.json",
// counted only in saver mode) and the model and effort each pane was last launched or retuned
// with ("pane-tune.json").
//
// Several processes of one workspace write these files (hand-off hooks, the MCP server, the pane
// launcher). Each write is a read-modify-write under an exclusive lock on a sibling ".lock" file,
// and the file is replaced atomically, so a reader never sees a half-written file and two writers
// never lose each other's members.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/ordered_map.hpp>

#include "zembrel/tiers/tiers.hpp"

namespace zembrel::tiers {

// Role to value, in the file's order.
using RoleValues = nlohmann::ordered_map<std::string, std::string>;

// The session's overrides, role to tier name or rung spec; empty outside saver mode, for a
// missing file, invalid JSON or a value that is not an object. A member whose value is not text
// comes back as its JSON text in angle brackets (never a tier name or rung spec). Throws OsError
// for other file-system errors and InvalidValue for a file that is not UTF-8.
RoleValues read_overrides(const SessionRef& session);

// Records `tier` as the role's override (the caller decides whether to). File-system failures
// are logged as warnings on "zembrel.tiers" and not raised.
void set_override(const SessionRef& session, const std::string& role, const std::string& tier);

// Deletes the overrides file; a missing file is fine. Other failures throw OsError.
void clear_overrides(const SessionRef& session);

// A pane's recorded tune: at most the keys "model" and "effort".
using PaneTune = std::map<std::string, std::string>;

// The role's recorded tune; empty when the file or the entry is missing or malformed. Throws
// InvalidValue for a file that is not UTF-8.
PaneTune read_pane_tune(const SessionRef& session, const std::string& role);

// Records the role's tune ("model" and "effort" when non-empty), replacing its previous entry.
// File-system failures are logged as warnings and not raised.
void set_pane_tune(const SessionRef& session, const std::string& role, const std::optional<std::string>& model,
                   const std::optional<std::string>& effort);

// Whether retuning to `model` and `effort` would leave a pane tuned `current` unchanged; false when
// neither is named.
bool is_noop_retune(const PaneTune& current, const std::optional<std::string>& model,
                    const std::optional<std::string>& effort);

}  // namespace zembrel::tiers
