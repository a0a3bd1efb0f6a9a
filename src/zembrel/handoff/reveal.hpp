// Opening the destination's pane when it has none: the first hand-off to each role of a lazily
// built workspace lands here. The backend splits a live pane (starting from the handing-off
// role's) and launches the role from the session's view of the template.
#pragma once

#include <optional>
#include <string>

#include "zembrel/backends/base.hpp"
#include "zembrel/handoff/context.hpp"

namespace zembrel::handoff {

// The revealed pane, or null when none could be opened: no workspace record (warned), a role
// that is neither in the template nor canonical, no pane of `role` to split from, or the backend's
// refusal. The pane is looked for again and opened only under the role's reveal lock, so one that
// another process opened meanwhile is returned instead (null when that process kept it opening
// past the lock's wait, warned, and showed no pane). A workspace built eagerly that lost the pane
// is warned about and notified, then reopened. Errors of the template lookup and the backend pass
// through.
backends::PanePtr _reveal_destination(const Context& ctx, const std::string& role, const std::string& destination_role,
                                      const std::optional<std::string>& template_name);

}  // namespace zembrel::handoff
