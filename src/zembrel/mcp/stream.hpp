// Following the headless workers of a session while a dispatch or follow call runs: each poll
// finds the worker running now (the one started last), turns its newest log event into a
// progress line, sends a keep-alive line after ten quiet seconds and keeps the session's
// dispatch lock fresh (the hub backend types no notices of its own while it is). The loop ends
// with the digest of the last role once no worker has run and nothing has been queued for five
// seconds, or with the ceiling notice after thirty minutes. Workers are never stopped here.
//
// StreamLoop is one call's state, advanced one poll at a time by the MCP session's event loop
// between its other work. The lock it writes is removed by its owner when the loop ends, however
// it ends.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "zembrel/headless/manager.hpp"
#include "zembrel/mcp/progress.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::mcp {

inline constexpr double PROGRESS_COALESCE_SECONDS = 0.25;
inline constexpr double PROGRESS_KEEPALIVE_SECONDS = 10.0;
inline constexpr double HUB_HANDOFF_GRACE_SECONDS = 5.0;
inline constexpr double HUB_DISPATCH_TIMEOUT_SECONDS = 1800.0;

// Sends one progress line (a notification when the client asked for progress, else nothing).
using ReportProgress = std::function<void(const std::string&)>;

struct StreamArgs {
    std::string root;
    std::optional<std::string> instance{};
    long long pid = 0;
    std::string initial_role;  // the dispatched role, or the one follow re-attached to
    ReportProgress report_progress = [](const std::string&) {};
    // The wall clock of the lock's heartbeat (the loop's own times come from poll's argument).
    clock::Clock* lock_clock = nullptr;
};

class StreamLoop {
public:
    // Writes the dispatch lock for the initial role; `start` is the call's clock reading.
    StreamLoop(StreamArgs args, double start);

    // One poll at clock reading `now`: the result text when the loop ends, else none (the owner
    // waits PROGRESS_COALESCE_SECONDS and polls again). Errors of the progress callback and of
    // the file reads pass out.
    std::optional<std::string> poll(double now);

    const Sections& sections() const { return sections_; }

private:
    void report(double now);
    void write_lock(const std::string& role);
    std::string instance_text() const { return args_.instance.value_or(""); }

    StreamArgs args_;
    headless::HeadlessWorkerManager manager_;
    double start_;
    std::optional<std::string> watched_role_{};
    std::optional<std::string> current_log_{};
    long long offset_ = 0;
    Sections sections_{};
    std::optional<double> none_since_{};
    double last_emit_at_;
    double last_lock_write_;
};

// "[hub] dispatch still running after 30m - re-attach with follow()".
std::string ceiling_notice();

}  // namespace zembrel::mcp
