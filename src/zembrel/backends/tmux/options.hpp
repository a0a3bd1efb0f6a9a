// The pane user options that carry a workspace's facts on the tmux server: which workspace and
// instance a pane belongs to, its role, the run's switches and the run document. A workspace is
// the set of panes whose OPT_WORKSPACE names its root; every listing, tag and dump reads these.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace zembrel::backends::tmux {

inline constexpr std::string_view OPT_WORKSPACE = "@zb_workspace";
inline constexpr std::string_view OPT_INSTANCE = "@zb_instance";
inline constexpr std::string_view OPT_ROLE = "@zb_role";
inline constexpr std::string_view OPT_AUTO_HANDOFF = "@zb_auto_handoff";
inline constexpr std::string_view OPT_LAZY = "@zb_lazy";
inline constexpr std::string_view OPT_TEMPLATE = "@zb_template";
inline constexpr std::string_view OPT_RUN_DOC = "@zb_run_doc";
inline constexpr std::string_view OPT_RUN_STARTED = "@zb_run_started";
inline constexpr std::string_view OPT_RUN_ID = "@zb_run_id";

// The prefix every option of the tool starts with.
inline constexpr std::string_view OPT_PREFIX = "@zb_";

// The pane options a dump saves and a rehydration may set again. The run id is not carried
// across a reboot.
inline constexpr std::array<std::string_view, 8> ZB_KEYS{
    OPT_WORKSPACE, OPT_INSTANCE, OPT_ROLE,    OPT_AUTO_HANDOFF,
    OPT_LAZY,      OPT_TEMPLATE, OPT_RUN_DOC, OPT_RUN_STARTED,
};

// The session options of every workspace session: each pane's title (role and session) as its
// border header, the mouse, focus events. Not saved by the persistence plugins: a restore sets
// them again.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> WORKSPACE_SESSION_OPTIONS{{
    {"pane-border-status", "top"},
    {"pane-border-format", "#{pane_title}"},
    {"mouse", "on"},
    {"focus-events", "on"},
}};

}  // namespace zembrel::backends::tmux
