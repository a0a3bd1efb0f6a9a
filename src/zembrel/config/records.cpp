/*
 * Accepts a template only when its entry role belongs to one of its panes, and gives
 * agent-resolution sources their fixed texts.
 */
#include "zembrel/config/records.hpp"

#include <set>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::config {

Template Template::checked(Template fields) {
    // A set, so panes may share a role and the message names it once. A template without panes is
    // always refused.
    std::set<std::string> roles;
    for (const PaneConfig& pane : fields.panes) roles.insert(pane.role);
    if (roles.count(fields.entry_role) == 0) {
        throw InvalidValue("Template's entry_role '" + fields.entry_role + "' is not one of its panes' roles " +
                           pyfmt::list_repr(roles));
    }
    return fields;
}

std::string_view source_name(AgentResolutionSource source) {
    switch (source) {
        case AgentResolutionSource::env: return "env";
        case AgentResolutionSource::config: return "config";
        case AgentResolutionSource::fallback: return "fallback";
        case AgentResolutionSource::none: return "none";
        case AgentResolutionSource::ambiguous: return "ambiguous";
    }
    // Reached only by a value outside the enumerators.
    return "none";
}

}  // namespace zembrel::config
