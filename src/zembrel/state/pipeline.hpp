// The role pipeline: the fixed table of where each role's finished work goes next, where blocked
// work may be sent back, and which other roles a finished role may route to; the small
// vocabularies of the hand-off markers; and the checks every name from outside must pass before
// it becomes part of a path.
//
// Everything here is a compile-time constant. A role is looked up by exact, case-sensitive name;
// a missing entry means "a role outside the pipeline", never an error.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::state {

// One role's place in the pipeline.
struct Stage {
    // Receives the work of a ".done" marker that names no allowed route; none when the role's
    // finished work goes nowhere by default.
    std::optional<std::string_view> next_role;
    // Upstream roles a ".blocked" marker may send the work back to, nearest first.
    std::span<const std::string_view> bounce_to;
    // Roles a ".done" marker may name with `route:` instead of `next_role`.
    std::span<const std::string_view> alt_next_roles;

    bool operator==(const Stage& other) const;
};

struct PipelineEntry {
    std::string_view role;
    Stage stage;
};

namespace detail {
inline constexpr std::array<std::string_view, 0> NO_ROLES{};
inline constexpr std::array<std::string_view, 1> PLANNER_BOUNCE{"researcher"};
inline constexpr std::array<std::string_view, 2> PRINCIPAL_BOUNCE{"planner", "researcher"};
inline constexpr std::array<std::string_view, 3> IMPLEMENTER_BOUNCE{"principal", "planner", "researcher"};
inline constexpr std::array<std::string_view, 1> REVIEWER_BOUNCE{"implementer"};
inline constexpr std::array<std::string_view, 1> ANALYST_BOUNCE{"researcher"};

inline constexpr std::array<std::string_view, 6> RESEARCHER_ROUTES{
    "principal", "implementer", "reviewer", "conductor", "chief", "analyst"};
inline constexpr std::array<std::string_view, 6> PLANNER_ROUTES{
    "researcher", "implementer", "reviewer", "conductor", "chief", "analyst"};
inline constexpr std::array<std::string_view, 6> PRINCIPAL_ROUTES{
    "researcher", "planner", "reviewer", "conductor", "chief", "analyst"};
inline constexpr std::array<std::string_view, 6> IMPLEMENTER_ROUTES{
    "researcher", "planner", "principal", "conductor", "chief", "analyst"};
inline constexpr std::array<std::string_view, 7> REVIEWER_ROUTES{
    "conductor", "researcher", "planner", "principal", "implementer", "chief", "analyst"};
inline constexpr std::array<std::string_view, 6> CONDUCTOR_ROUTES{
    "principal", "implementer", "planner", "reviewer", "chief", "analyst"};
inline constexpr std::array<std::string_view, 7> CHIEF_ROUTES{
    "researcher", "planner", "principal", "implementer", "reviewer", "conductor", "analyst"};
inline constexpr std::array<std::string_view, 6> ANALYST_ROUTES{
    "researcher", "planner", "principal", "reviewer", "conductor", "chief"};
}  // namespace detail

// The eight roles in their fixed order.
inline constexpr std::array<PipelineEntry, 8> PIPELINE{{
    {"researcher", {"planner", detail::NO_ROLES, detail::RESEARCHER_ROUTES}},
    {"planner", {"principal", detail::PLANNER_BOUNCE, detail::PLANNER_ROUTES}},
    {"principal", {"implementer", detail::PRINCIPAL_BOUNCE, detail::PRINCIPAL_ROUTES}},
    {"implementer", {"reviewer", detail::IMPLEMENTER_BOUNCE, detail::IMPLEMENTER_ROUTES}},
    {"reviewer", {std::nullopt, detail::REVIEWER_BOUNCE, detail::REVIEWER_ROUTES}},
    {"conductor", {"researcher", detail::NO_ROLES, detail::CONDUCTOR_ROUTES}},
    {"chief", {std::nullopt, detail::NO_ROLES, detail::CHIEF_ROUTES}},
    {"analyst", {"implementer", detail::ANALYST_BOUNCE, detail::ANALYST_ROUTES}},
}};

// The stage of `role`, or nullptr for a role outside the pipeline (exact, case-sensitive match).
const Stage* find_stage(std::string_view role);

// The roles met walking `next_role` from `role`, `role` first; empty for a role outside the
// pipeline. The table has no cycles, so the walk always ends.
std::vector<std::string_view> next_role_chain(std::string_view role);

// The only values of a ".blocked" marker's `gap:` directive.
inline constexpr std::array<std::string_view, 3> GAP_CLASSES{"specification", "verification", "authority"};

// Directive names a ".done" marker may carry on its leading lines.
inline constexpr std::array<std::string_view, 7> DONE_DIRECTIVES{
    "route", "expect", "tier", "model", "effort", "why", "size"};

// Still consumed on a ".done" marker so they never reach the artifact text, but not acted on.
inline constexpr std::array<std::string_view, 1> RETIRED_DIRECTIVES{"budget"};

// The roles that dispatch work into runs and hand out tiers: the journal names a run's dispatcher
// after them, and a tier request they make is spared the raise limits.
inline constexpr std::array<std::string_view, 2> DISPATCHER_ROLES{"chief", "conductor"};

// Roles whose panes are cleared when a new topic starts.
inline constexpr std::array<std::string_view, 5> DOWNSTREAM_ROLES{
    "analyst", "planner", "principal", "implementer", "reviewer"};

// Directories, relative to the project root, whose files count as artifacts.
inline constexpr std::array<std::string_view, 3> APPROVED_ARTIFACT_DIRS{
    "docs/research", "docs/planning", "docs/design"};

// Every role name the tool accepts, in ascending order (the order refusals list them in).
inline constexpr std::array<std::string_view, 8> CANONICAL_ROLES{
    "analyst", "chief", "conductor", "implementer", "planner", "principal", "researcher", "reviewer"};

bool is_canonical_role(std::string_view role);

// True when `instance` may name a session directory: `^[A-Za-z0-9][A-Za-z0-9._-]*$` (random UUID
// texts pass). Every instance that comes from outside (environment, command line, marker, tool
// call) is checked with this before it is used; the empty text is "no instance" and is not
// checked here.
bool is_valid_instance(std::string_view instance);

// True when `role` may stand for a role anywhere a role name goes: a file name in the session
// directory, a tmux option or title, a word of a shell line. The instance rule: an ASCII letter
// or digit, then letters, digits, ".", "_" or "-" (so one path component, never "." or "..", and
// nothing a shell or tmux reads specially). Names outside CANONICAL_ROLES may pass: a template
// may add roles of its own.
bool is_valid_role_name(std::string_view role);

// Throws InvalidValue unless `role` is one of CANONICAL_ROLES, naming what it was expected to be.
void require_canonical_role(std::string_view role);

// Throws InvalidValue unless `instance` is empty or passes is_valid_instance.
void require_valid_instance(std::string_view instance);

}  // namespace zembrel::state
