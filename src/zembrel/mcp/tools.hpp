// The two tools of the MCP server. `dispatch` hands a prompt to a role's headless worker (after
// recording the dispatch's spend size and tier request and sending the plan line) and follows
// the chain of workers until it routes back; `follow` re-attaches to a running chain, or answers
// at once with a status line per worker when nothing runs.
//
// Each call has a synchronous start (start_dispatch, start_follow) that gives either the result
// text or a StreamLoop to advance; the loop's owner removes the dispatch lock when the loop ends,
// however it ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zembrel/backends/base.hpp"
#include "zembrel/mcp/stream.hpp"
#include "zembrel/tiers/tiers.hpp"

namespace zembrel::mcp {

struct ToolContext {
    std::string root;
    std::optional<std::string> instance{};
    long long pid = 0;
    ReportProgress report_progress = [](const std::string&) {};
    // The backend this process's environment selects: in the entry pane's environment, the hub
    // around the entry pane's own backend. None: backends::get_backend().
    std::function<std::unique_ptr<backends::TerminalBackend>()> get_backend{};
    clock::Clock* lock_clock = nullptr;
};

struct DispatchArgs {
    std::string role;
    std::string prompt;
    std::optional<std::string> tier{};
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    std::optional<std::string> why{};
    std::optional<std::string> size{};
};

// The start of a call: its result, or the loop that will give it.
struct ToolStart {
    std::optional<std::string> result{};
    std::unique_ptr<StreamLoop> loop{};
};

// Size, tier, plan line, then the worker start; a role that is no role of the workspace, or a
// start that fails, gives "[hub] dispatch failed to start '<role>' - see server logs" (the
// former before anything is written). `now` is the call's clock reading.
ToolStart start_dispatch(const ToolContext& context, const DispatchArgs& args, double now);
// The named role when its state says running, else (no role) the running worker started last;
// none: the status snapshot.
ToolStart start_follow(const ToolContext& context, const std::optional<std::string>& role, double now);

// The journal evidence for a tier raise: the current run's blocked bounces (0 when unreadable,
// with a warning) and whether the prompt names an existing document of the project.
tiers::Evidence _dispatch_evidence(const ToolContext& context, const std::string& prompt);
// Sends the dispatch's plan line; a failure is a warning.
void _report_plan_line(const ToolContext& context, const std::string& role, const std::string& prompt);
// One status line per known worker, or "No headless workers found for this workspace yet."
std::string _status_snapshot(const std::string& root, const std::optional<std::string>& instance);

// The text of a dispatch whose worker did not start.
std::string start_failure_text(const std::string& role);

}  // namespace zembrel::mcp
