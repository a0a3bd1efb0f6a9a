// A new topic: a dispatching role finished with a document that replaces the run's document. The
// run document is recorded with the workspace; when an earlier, different run is over (or the
// dispatcher forces it) every downstream pane starts a fresh conversation and the git checkout is
// reset; when it is still in flight, a note for the destination's prompt is returned instead.
// Separately, a destination that already received the same artifact gets a fresh conversation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "zembrel/backends/base.hpp"
#include "zembrel/handoff/context.hpp"

namespace zembrel::handoff {

inline constexpr double DESTINATION_CLEAR_RETRY_DELAY_SECONDS = 1.0;

using AgentsByRole = nlohmann::ordered_map<std::string, std::string>;

struct NewTopic {
    bool stamp_doc = true;
    std::string doc_artifact{};
    AgentsByRole agents_by_role{};
    bool force = false;
    bool clear_researcher = false;
    std::vector<std::string> extra_roles{};
    std::optional<std::string> destination_role{};
    bool had_prior_run = false;
};

// "run-started" in the session directory: the start time of the workspace's current run as the
// hand-off last gave it to the terminal (epoch seconds), so a stop can judge its nag without
// asking the terminal.
std::string run_started_path(std::string_view root, const state::Instance& instance = std::nullopt);
// The start of the workspace's current run as the hand-off last recorded it beside the terminal's
// copy; none when no start was recorded or the record cannot be read.
std::optional<double> recorded_run_start(std::string_view root, const state::Instance& instance);
// Records `started`, the start the terminal gave (none: no run), unless a start is recorded
// already; so the next stop inside a nag's cooldown need not ask the terminal again.
void remember_run_start(std::string_view root, const state::Instance& instance, std::optional<double> started);

// Records the run document and clears panes as above; the new-topic note when it warned instead.
std::optional<std::string> _handle_new_topic(const Context& ctx, const NewTopic& topic);

// The roles cleared for a new topic, in order: DOWNSTREAM_ROLES, "researcher" when asked, then the
// extra roles.
std::vector<std::string> _roles_to_clear(bool clear_researcher, const std::vector<std::string>& extra_roles);

// Clears those panes one after another, then resets git.
void _clear_downstream_panes(const Context& ctx, const NewTopic& topic, const std::optional<std::string>& current_doc);

// Interrupts the role's agent and starts a new conversation (one retry after a second when
// `retry`). True when cleared, false when the interrupt did not take or the agent never became
// ready, none when the role has no pane or is the context's caller, whose pane is cleared only
// after its turn (own_clear.hpp). Journals "cleared" or "clear_skipped".
std::optional<bool> _clear_one_pane(const Context& ctx, const std::string& role, const backends::AgentName& agent,
                                    const std::string& reason, const std::optional<std::string>& run_id, bool retry);

// Clears the role's pane when the journal shows `artifact` was handed to it before.
void _clear_pane_if_revisited(const Context& ctx, const std::string& role, const backends::AgentName& agent,
                              const std::string& artifact);

// The run that started at `run_started` is over: no start recorded, or the reviewer's ".done"
// written at or after it.
bool _old_run_finished(const Context& ctx, const std::optional<double>& run_started);

}  // namespace zembrel::handoff
