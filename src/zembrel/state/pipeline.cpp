/*
 * Looks roles up in the header's constant tables, follows the default hand-offs between them, and
 * checks role and instance names. The lookups and predicates report a bad name quietly, as
 * nullptr, an empty chain or false. The two require functions build on those predicates and throw
 * instead.
 */
#include "zembrel/state/pipeline.hpp"

#include <algorithm>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::state {

bool Stage::operator==(const Stage& other) const {
    // Spans have no equality of their own, so the elements are compared, order included.
    return next_role == other.next_role && std::ranges::equal(bounce_to, other.bounce_to) &&
           std::ranges::equal(alt_next_roles, other.alt_next_roles);
}

const Stage* find_stage(std::string_view role) {
    for (const auto& entry : PIPELINE) {
        if (entry.role == role) return &entry.stage;
    }
    return nullptr;
}

std::vector<std::string_view> next_role_chain(std::string_view role) {
    std::vector<std::string_view> chain;
    const Stage* stage = find_stage(role);
    while (stage != nullptr) {
        chain.push_back(role);
        if (!stage->next_role) break;
        // Later entries view the constant table, but the first views the caller's text, which must
        // outlive the chain. "analyst" gives analyst, implementer, reviewer.
        role = *stage->next_role;
        stage = find_stage(role);
    }
    return chain;
}

bool is_canonical_role(std::string_view role) {
    // Binary search relies on CANONICAL_ROLES staying in ascending order; a role added out of
    // place could be missed.
    return std::ranges::binary_search(CANONICAL_ROLES, role);
}

bool is_valid_instance(std::string_view instance) {
    const auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (instance.empty() || !alnum(instance.front())) return false;
    return std::ranges::all_of(instance, [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_valid_role_name(std::string_view role) { return is_valid_instance(role); }

void require_canonical_role(std::string_view role) {
    if (is_canonical_role(role)) return;
    throw InvalidValue(strings::unknown_message("role", role, "roles", CANONICAL_ROLES));
}

void require_valid_instance(std::string_view instance) {
    // Empty means the flat session and passes here, though is_valid_instance refuses it.
    if (instance.empty() || is_valid_instance(instance)) return;
    throw InvalidValue("Invalid instance name '" + std::string(instance) + "'");
}

}  // namespace zembrel::state
