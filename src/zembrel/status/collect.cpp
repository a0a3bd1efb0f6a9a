#include "zembrel/status/collect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <exception>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "zembrel/state/journal.hpp"
#include "zembrel/state/journal_fold.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/status/summaries.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::status {

namespace {

using state::journal::Entry;

constexpr std::string_view kPausedDetail = "paused on purpose - `zembrel unpause` to resume";
constexpr std::string_view kBlockedDetail = "bounced a question back up and is waiting on an answer";
constexpr std::string_view kUndeliveredDetail =
    "wrote a completion marker that was never delivered - nothing is running this item";

struct WatchdogKind {
    std::string_view suffix;
    std::string_view detail;
};
constexpr std::array<WatchdogKind, 3> kWatchdogKinds{{
    {STALLED_SUFFIX, "pane looks wedged - no output and not at a prompt"},
    {SILENT_SUFFIX, "finished a turn without handing off"},
    {LIMITED_SUFFIX, "waiting out a provider usage limit"},
}};

// What one look at a marker found: whether it is a regular file (links followed) and its age.
struct Look {
    bool exists = false;
    std::optional<double> age{};
};

// One stat answers both questions, so a marker that vanishes between them cannot be listed
// without its age.
Look look(const std::string& path, double now) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return {.exists = true, .age = now - files::modified_seconds(info)};
}

bool regular_file(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void check_role(std::string_view root, const state::Instance& instance, const std::string& role, double now,
                double undelivered_after, Status& status) {
    std::vector<Item>& waiting = status.waiting_on_you;
    std::vector<Item>& stalled = status.stalled;
    const std::string paused = state::paused_marker_path(root, role, instance);
    if (const Look found = look(paused, now); found.exists) {
        waiting.push_back({.role = role, .detail = std::string(kPausedDetail), .evidence = paused, .age_seconds = found.age});
    }
    const std::string blocked = state::blocked_marker_path(root, role, instance);
    if (const Look found = look(blocked, now);
        found.exists && !regular_file(blocked + std::string(HANDED_OFF_SUFFIX))) {
        waiting.push_back({.role = role, .detail = std::string(kBlockedDetail), .evidence = blocked, .age_seconds = found.age});
    }
    for (const WatchdogKind& kind : kWatchdogKinds) {
        const std::string marker = _marker(root, role, instance, kind.suffix);
        if (const Look found = look(marker, now); found.exists) {
            stalled.push_back({.role = role, .detail = std::string(kind.detail), .evidence = marker, .age_seconds = found.age});
        }
    }
    const std::string done = state::done_marker_path(root, role, instance);
    if (const Look found = look(done, now); found.exists && found.age && *found.age >= undelivered_after &&
                                            !regular_file(done + std::string(HANDED_OFF_SUFFIX))) {
        stalled.push_back({.role = role, .detail = std::string(kUndeliveredDetail), .evidence = done, .age_seconds = found.age});
    }
}

std::string denied_detail(const std::string& role, int count) {
    return std::to_string(count) + " write(s) denied by permissions - the prompt is inside " + role +
           "'s own pane and only answerable there";
}

std::string unanswered_detail(const Entry& entry) {
    const std::string asked = entry.detail && !entry.detail->empty() ? *entry.detail : "another role";
    return "asked " + asked + " and got no answer";
}

// What the board takes from the journal, gathered in one pass over it: the unanswered questions,
// each run's hand-off lines folded as they come (in the order of its first hand-off) and, in
// saver mode, the tier summaries. Only these are kept, so a long journal costs no memory.
class JournalPass {
public:
    JournalPass(double now, bool with_runs, bool saver) : now_(now), with_runs_(with_runs), saver_(saver), tiers_(saver) {}

    void add(const Entry& entry) {
        // Views compare by length first; most lines are neither.
        if (entry.event == std::string_view("ask_timeout")) {
            unanswered_.push_back(
                {.role = entry.role, .detail = unanswered_detail(entry), .evidence = "journal", .age_seconds = now_ - entry.ts});
        }
        if (with_runs_ && entry.event == std::string_view("handoff") && entry.run_id && !entry.run_id->empty()) {
            // A run's hand-offs mostly follow one another: the last run is tried before the index.
            if (last_ == nullptr || last_->run_id != *entry.run_id) {
                auto found = index_.find(*entry.run_id);
                if (found == index_.end()) {
                    // A deque keeps each run where it is, so the index may look at its id in place.
                    runs_.push_back({.run_id = *entry.run_id});
                    found = index_.emplace(runs_.back().run_id, &runs_.back()).first;
                }
                last_ = found->second;
            }
            Run& run = *last_;
            // The run's dispatch time waits in its age until the pass is over.
            state::journal::fold_handoff(run, run.age_seconds, entry);
            ++run.hops;
            _add_artifact(run.artifacts, entry);
        }
        if (saver_) tiers_.add(entry);
    }

    std::vector<Item>& unanswered() { return unanswered_; }
    const TierSummary& tiers() const { return tiers_; }

    // The runs in the order of their first hand-off, each holding a line, so each is in flight.
    std::deque<Run> runs_in_flight() {
        index_.clear();
        last_ = nullptr;
        for (Run& run : runs_) {
            const std::optional<double> dispatched_at = run.age_seconds;
            run.age_seconds = std::nullopt;
            if (dispatched_at && *dispatched_at != 0.0) run.age_seconds = now_ - *dispatched_at;
        }
        return std::move(runs_);
    }

private:
    double now_;
    bool with_runs_;
    bool saver_;
    std::vector<Item> unanswered_{};
    std::deque<Run> runs_{};
    std::unordered_map<std::string_view, Run*> index_{};
    Run* last_ = nullptr;  // the run of the last hand-off line
    TierSummary tiers_;
};

// The newest time among the entries directly inside `dir` (its own time when it is empty); none
// when listing it or reading any time fails.
std::optional<double> activity_stamp(const std::string& dir) {
    std::optional<double> newest;
    for (const std::string& name : files::list_dir(dir)) {
        struct stat info{};
        if (::stat((dir + "/" + name).c_str(), &info) != 0) return std::nullopt;
        newest = std::max(newest.value_or(files::modified_seconds(info)), files::modified_seconds(info));
    }
    if (newest) return newest;
    struct stat own{};
    if (::stat(dir.c_str(), &own) != 0) return std::nullopt;
    return files::modified_seconds(own);
}

}  // namespace

std::string _marker(std::string_view root, std::string_view role, const state::Instance& instance,
                    std::string_view suffix) {
    return state::session_marker_dir(root, instance) + "/" + std::string(role) + "." + std::string(suffix);
}

std::vector<std::string> _roles(std::string_view root, const state::Instance& instance) {
    std::set<std::string> roles;
    for (const state::PipelineEntry& entry : state::PIPELINE) roles.emplace(entry.role);
    for (const std::string_view role : {"conductor", "chief", "analyst"}) roles.emplace(role);
    for (const std::string& name : files::list_dir(state::session_marker_dir(root, instance))) {
        const std::string head = name.substr(0, name.find('.'));
        if (!head.empty() && head.front() != 's') roles.insert(head);
    }
    return {roles.begin(), roles.end()};
}

std::map<std::string, int> _guard_denial_roles(std::string_view root, const state::Instance& instance) {
    std::map<std::string, int> counts;
    std::optional<std::string> text;
    try {
        text = files::read_text(state::guard_denials_path(root, instance));
    } catch (const std::exception&) {
        return counts;
    }
    if (!text) return counts;
    for (const std::string_view raw : strings::split(*text, '\n')) {
        if (!pyfmt::valid_utf8(raw)) continue;
        const std::string line = pyfmt::strip(raw);
        if (line.empty()) continue;
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_object()) continue;
        const auto role = parsed.find("role");
        if (role == parsed.end() || !role->is_string() || role->get_ref<const std::string&>().empty()) continue;
        ++counts[role->get<std::string>()];
    }
    return counts;
}

Status collect(std::string_view root, const state::Instance& instance, const CollectOptions& options) {
    const double now = options.now ? *options.now : clock::real().wall();
    Status status;
    for (const std::string& role : _roles(root, instance)) {
        check_role(root, instance, role, now, options.undelivered_after_seconds, status);
    }
    status.run_complete = regular_file(state::run_complete_marker_path(root, instance));
    const bool saver = state::saver_active(root, instance);
    JournalPass journal(now, /*with_runs=*/!status.run_complete, saver);
    state::journal::for_each_entry(root, instance, [&](const Entry& entry) { journal.add(entry); });
    const std::string ledger = state::guard_denials_path(root, instance);
    for (const auto& [role, count] : _guard_denial_roles(root, instance)) {
        status.waiting_on_you.push_back({.role = role, .detail = denied_detail(role, count), .evidence = ledger});
    }
    std::ranges::move(journal.unanswered(), std::back_inserter(status.waiting_on_you));
    if (!status.run_complete) status.working = journal.runs_in_flight();
    // The plan line's projection and the spend line read the same usage files: once.
    tiers::budget::UsageReadings readings({.root = std::string(root), .instance = instance});
    status.plan_line = _compose_plan_line(root, instance, status.working,
                                          options.composer != nullptr ? *options.composer : default_plan_composer(),
                                          &readings);
    if (saver) {
        status.untiered = journal.tiers().untiered();
        status.raises = journal.tiers().raises();
    }
    status.spend = _spend_line(root, instance, readings);
    return status;
}

std::optional<std::string> latest_instance(std::string_view root) {
    std::optional<std::string> kept;
    double kept_stamp = 0.0;
    for (const std::string& base : {state::project_state_dir(root), state::legacy_project_state_dir(root)}) {
        for (const std::string& name : state::session_names(base)) {
            const std::string dir = base + "/" + std::string(state::SESSION_DIR) + "/" + name;
            const std::optional<double> stamp = activity_stamp(dir);
            if (!stamp) continue;
            if (!kept || *stamp > kept_stamp) {
                kept = name;
                kept_stamp = *stamp;
            }
        }
    }
    return kept;
}

}  // namespace zembrel::status
