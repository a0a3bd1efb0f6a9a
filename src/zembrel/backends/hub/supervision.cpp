// Worker supervision inside the watchdog's per-pane check: a worker whose process ended is
// restarted for queued text or finalised and reported with a digest, a long run gets a heartbeat
// notice every five minutes, and the worker's log growth is its stall signal. Notices are left
// out while the MCP server streams worker progress itself (a fresh dispatch lock).
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "zembrel/backends/hub/backend.hpp"
#include "zembrel/headless/liveness.hpp"
#include "zembrel/headless/pane.hpp"
#include "zembrel/headless/state.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::hub {

namespace {

// A marker is fresh for a worker when it is a regular file modified no earlier than the worker's
// start (any marker is fresh for a worker without a start time).
bool fresh(const std::string& path, double started) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return files::modified_seconds(info) >= started;
}

double started_of(const headless::WorkerState& state) {
    return state.started_at && *state.started_at != 0.0 ? *state.started_at : 0.0;
}

}  // namespace

std::string finalize_digest(const std::string& root, const std::optional<std::string>& instance, const std::string& role) {
    const headless::WorkerState state = headless::load_state(root, instance.value_or(""), role);
    const double started = started_of(state);
    const std::string done_path = state::done_marker_path(root, role, instance);
    const std::string blocked_path = state::blocked_marker_path(root, role, instance);
    const bool done_fresh = fresh(done_path, started);
    const bool blocked_fresh = fresh(blocked_path, started);
    if (done_fresh || blocked_fresh) {
        std::string content;
        try {
            content = files::read_text(done_fresh ? done_path : blocked_path).value_or("");
        } catch (const OsError&) {
            content.clear();
        }
        content = pyfmt::strip(pyfmt::decode_replace(content));
        std::replace(content.begin(), content.end(), '\n', ' ');
        const std::u32string chars = pyfmt::decode_utf8(content);
        const std::string snippet = pyfmt::encode_utf8(std::u32string_view(chars).substr(0, DIGEST_TEXT_LIMIT));
        return "[hub] " + role + " " + (done_fresh ? "done" : "blocked") + ": " + snippet;
    }
    headless::HeadlessWorkerManager manager;
    return "[hub] " + role + " stopped without handing off: " +
           manager.final_message({.root = root, .instance = instance.value_or(""), .role = role});
}

void finalize_worker_state(const std::string& root, const std::optional<std::string>& instance, const std::string& role) {
    const files::FileLock lock = headless::lock_role(root, instance.value_or(""), role);
    headless::WorkerState state = headless::load_state(root, instance.value_or(""), role);
    const double started = started_of(state);
    const bool handed_off = fresh(state::done_marker_path(root, role, instance), started) ||
                            fresh(state::blocked_marker_path(root, role, instance), started);
    state.status = handed_off ? "done" : "stopped_without_marker";
    headless::save_state(root, instance.value_or(""), role, state);
}

std::vector<std::string> finalize_gone_workers(const std::string& root, const std::optional<std::string>& instance,
                                               const std::vector<std::string>& roles) {
    std::vector<std::string> finalized;
    for (const std::string& role : roles) {
        const headless::WorkerState state = headless::load_state(root, instance.value_or(""), role);
        // A queued prompt is the watchdog's to start; a live process is still working; a state
        // without a process id cannot be tested and is taken at its word.
        if (state.status != "running" || !state.queue.empty() || !state.pid || *state.pid == 0) continue;
        if (headless::worker_alive(state)) continue;
        finalize_worker_state(root, instance, role);
        finalized.push_back(role);
    }
    return finalized;
}

void HubBackend::_finalize_stopped_worker(const std::string& root, const std::optional<std::string>& instance,
                                          const std::string& role, bool notify) {
    if (notify && !_notify_chief(root, instance, finalize_digest(root, instance, role))) return;
    finalize_worker_state(root, instance, role);
}

StallCheck HubBackend::check_pane_stall(const PanePtr& pane, const CheckPaneStallArgs& args) {
    const headless::HeadlessPane* headless_pane = headless::as_headless(pane);
    if (!headless_pane) return inner_->check_pane_stall(pane, args);
    const std::string& root = headless_pane->root;
    const std::string& instance_text = headless_pane->instance;
    const std::optional<std::string> instance = instance_text.empty() ? std::nullopt : std::optional(instance_text);
    const headless::WorkerRef worker{.root = root, .instance = instance_text, .role = args.role};
    // Stored times are wall-clock seconds; `args.now` is the watchdog's monotonic clock and serves
    // the stall decision only.
    const bool lock_fresh = headless::dispatch_lock_is_fresh(headless::read_dispatch_lock(root, instance_text), clock().wall());

    const headless::WorkerState state = headless::load_state(root, instance_text, args.role);
    if (state.status == "running" && !headless::worker_alive(state)) {
        if (!state.queue.empty()) {
            if (workers_.pump(worker, launch_args(root, instance, args.role, std::nullopt))) {
                if (!lock_fresh) _notify_chief(root, instance, "[hub] " + args.role + " resumed with a queued message");
                return {};
            }
        }
        _finalize_stopped_worker(root, instance, args.role, !lock_fresh);
        return {};
    }
    if (workers_.due_for_heartbeat(worker, clock().wall())) {
        bool told = true;
        if (!lock_fresh) {
            const headless::UsageSummary summary = workers_.usage_summary(worker);
            const std::string elapsed =
                summary.elapsed_seconds ? std::to_string(pyfmt::round_to_int(*summary.elapsed_seconds)) + "s" : "?";
            told = _notify_chief(root, instance,
                                 "[hub] " + args.role + " still running (" + elapsed + ", in=" +
                                     std::to_string(summary.input_tokens) + " out=" +
                                     std::to_string(summary.output_tokens) + " tokens)");
        }
        // A pane too busy for the notice: it stays due for the next pass.
        if (told) workers_.mark_heartbeat(worker, clock().wall());
    }
    const auto [record, stalled] = workers_.stall_state(worker, args.previous, args.now, args.stall_after_seconds);
    return {.state = record.value_or(StallRecord{}), .stalled = stalled};
}

}  // namespace zembrel::backends::hub
