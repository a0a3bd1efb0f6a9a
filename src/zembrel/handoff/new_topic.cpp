#include "zembrel/handoff/new_topic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "zembrel/backends/agent_not_running.hpp"
#include "zembrel/handoff/git_reset.hpp"
#include "zembrel/handoff/marker_state.hpp"
#include "zembrel/handoff/own_clear.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/journal_fold.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::handoff {

namespace {

backends::AgentName agent_of(const AgentsByRole& agents, const std::string& role) {
    const auto found = agents.find(role);
    if (found == agents.end()) return std::nullopt;
    return found->second;
}

std::string role_list(const std::vector<std::string>& roles) {
    std::string text = "(";
    for (std::size_t i = 0; i < roles.size(); ++i) text += (i ? ", '" : "'") + roles[i] + "'";
    return text + ")";
}

// Starts the workspace's run at the clock's present time. The start is written to the session
// directory first, then to the terminal: a stop reads the file to learn that no run began since it
// last nagged without asking the terminal. A start that cannot be written leaves no file, so the
// stop asks the terminal as before rather than trust an older time.
void start_run(const Context& ctx, const std::optional<std::string>& doc) {
    const double started = ctx.clock.wall();
    const std::string stamp = run_started_path(ctx.root, ctx.instance);
    try {
        files::atomic_write(stamp, pyfmt::float_repr(started) + "\n");
    } catch (const std::exception& error) {
        logger().debug(pyfmt::format("Could not record the run's start in %s: %s", {stamp, std::string(error.what())}));
        try {
            files::remove_if_exists(stamp);
        } catch (const std::exception&) {
        }
    }
    ctx.backend.set_run_doc(ctx.workspace(), doc, started);
}

}  // namespace

std::string run_started_path(std::string_view root, const state::Instance& instance) {
    return state::session_marker_dir(root, instance) + "/run-started";
}

std::optional<double> recorded_run_start(std::string_view root, const state::Instance& instance) {
    std::optional<std::string> text;
    try {
        text = files::read_text(run_started_path(root, instance));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    return pyfmt::parse_float(pyfmt::strip(*text));
}

void remember_run_start(std::string_view root, const state::Instance& instance, std::optional<double> started) {
    // Only where no start is recorded: a run started meanwhile has written its own, newer one.
    const std::string stamp = run_started_path(root, instance);
    files::Fd fd(::open(stamp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    // No start at all compares with a nag as the epoch does: never after it.
    const std::string text = pyfmt::float_repr(started.value_or(0.0)) + "\n";
    const bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    if (!written) ::unlink(stamp.c_str());
}

std::vector<std::string> _roles_to_clear(bool clear_researcher, const std::vector<std::string>& extra_roles) {
    std::vector<std::string> roles(state::DOWNSTREAM_ROLES.begin(), state::DOWNSTREAM_ROLES.end());
    if (clear_researcher) roles.emplace_back("researcher");
    roles.insert(roles.end(), extra_roles.begin(), extra_roles.end());
    return roles;
}

std::optional<std::string> _handle_new_topic(const Context& ctx, const NewTopic& topic) {
    const backends::RunDoc current = ctx.backend.get_run_doc(ctx.workspace());
    if (!topic.stamp_doc) {
        start_run(ctx, std::nullopt);
        if (topic.had_prior_run) _clear_downstream_panes(ctx, topic, current.doc);
        return std::nullopt;
    }
    if (!current.doc || *current.doc == topic.doc_artifact) {
        start_run(ctx, topic.doc_artifact);
        return std::nullopt;
    }
    if (topic.force || _old_run_finished(ctx, current.started_at)) {
        _clear_downstream_panes(ctx, topic, current.doc);
        start_run(ctx, topic.doc_artifact);
        return std::nullopt;
    }
    logger().info(pyfmt::format("New topic '%s' starts while run '%s' is still in flight - warning instead of clearing",
                                {topic.doc_artifact, current.doc}));
    start_run(ctx, topic.doc_artifact);
    return "NOTE: the previous run on " + *current.doc + " was still in progress in this pane. Continuing with " +
           topic.doc_artifact + " now will discard that context. ";
}

bool _old_run_finished(const Context& ctx, const std::optional<double>& run_started) {
    if (!run_started) return true;
    const std::optional<double> reviewed = file_mtime(state::done_marker_path(ctx.root, "reviewer", ctx.instance));
    return reviewed && *reviewed >= *run_started;
}

void _clear_downstream_panes(const Context& ctx, const NewTopic& topic, const std::optional<std::string>& current_doc) {
    const std::vector<std::string> roles = _roles_to_clear(topic.clear_researcher, topic.extra_roles);
    logger().info(pyfmt::format("New topic '%s' replaces run '%s' (force=%s) - clearing panes: %s",
                                {topic.doc_artifact, current_doc, topic.force, role_list(roles)}));
    const std::optional<std::string> run_id = ctx.backend.get_run_id(ctx.workspace());
    for (const std::string& role : roles) {
        _clear_one_pane(ctx, role, agent_of(topic.agents_by_role, role), topic.doc_artifact, run_id,
                        topic.destination_role && *topic.destination_role == role);
    }
    _reset_git_for_new_topic(ctx.root, ctx.instance);
}

std::optional<bool> _clear_one_pane(const Context& ctx, const std::string& role, const backends::AgentName& agent,
                                    const std::string& reason, const std::optional<std::string>& run_id, bool retry) {
    const backends::PanePtr pane = ctx.backend.find_role_pane({.marker = ctx.root, .role = role, .instance = ctx.instance});
    if (!pane) return std::nullopt;
    if (ctx.caller_role == role) {
        // Its Stop hook is this hand-off: an interrupt there would abort it before anything is
        // delivered or recorded. The pane is cleared once that turn is over.
        _defer_own_clear(ctx, role, {.at = ctx.clock.wall(), .agent = agent, .reason = reason, .run_id = run_id});
        return std::nullopt;
    }
    const auto journal = [&](const std::string& event, const std::optional<std::string>& detail) {
        state::journal::append_event(ctx.root, ctx.instance,
                                     {.role = role, .event = event, .detail = detail, .run_id = run_id}, ctx.clock);
    };
    // The interrupt and the new-session text, one writer's keys: a prompt typed between them
    // would be wiped, or glued to the text.
    const std::optional<state::PaneWriter> writer = hold_pane(ctx, role, "its new-session text");
    if (!writer) {
        journal("clear_skipped", "pane not ready");
        return false;
    }
    bool started = false;
    try {
        _record_tool_interrupt(ctx, role);
        if (!ctx.backend.interrupt_pane(pane, agent)) {
            logger().warning(pyfmt::format(
                "Could not interrupt role '%s' before clearing it for '%s' - it is still running the previous topic",
                {role, reason}));
            journal("clear_skipped", "still running - interrupt did not take");
            return false;
        }
        started = ctx.backend.send_new(pane, agent);
        if (!started && retry) {
            ctx.clock.sleep(DESTINATION_CLEAR_RETRY_DELAY_SECONDS);
            started = ctx.backend.send_new(pane, agent);
        }
    } catch (const backends::AgentNotRunningError& error) {
        // Nothing to clear, and nothing may be typed: the pane is a shell.
        logger().warning(error.what());
        journal("clear_skipped", "agent not running");
        return false;
    }
    if (started) {
        journal("cleared", std::nullopt);
    } else {
        journal("clear_skipped", "pane not ready");
    }
    return started;
}

void _clear_pane_if_revisited(const Context& ctx, const std::string& role, const backends::AgentName& agent,
                              const std::string& artifact) {
    bool revisited = false;
    // Streamed: every hand-off passes here, and the journal only grows.
    state::journal::for_each_entry(ctx.root, ctx.instance, [&](const state::journal::Entry& entry) {
        if (revisited || entry.event != "handoff" || entry.role != role) return;
        revisited = state::journal::artifact_from_detail(entry.detail) == artifact;
    });
    if (!revisited) return;
    const std::optional<std::string> run_id = ctx.backend.get_run_id(ctx.workspace());
    _clear_one_pane(ctx, role, agent, artifact, run_id, true);
}

}  // namespace zembrel::handoff
