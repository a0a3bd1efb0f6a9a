#include "zembrel/handoff/marker_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::handoff {

namespace {

bool covered(const std::string& marker_path, std::string_view suffix) {
    const std::optional<double> marker = file_mtime(marker_path);
    const std::optional<double> state = file_mtime(marker_path + std::string(suffix));
    return marker && state && *marker <= *state;
}

void remove_if_present(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, "unlink", path);
}

bool stage_has_forward_duty(std::string_view root, std::string_view role, const state::Instance& instance) {
    const state::Stage* stage = state::find_stage(role);
    if (stage == nullptr) return false;
    const bool conductor_driven_reviewer =
        role == "reviewer" && files::is_file(state::conductor_run_marker_path(root, instance));
    return stage->next_role.has_value() || conductor_driven_reviewer;
}

}  // namespace

std::optional<double> file_mtime(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return files::modified_seconds(info);
}

namespace {

// A regular file's modification time in nanoseconds; none for anything else.
std::optional<long long> modified_ns(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return files::modified_nanoseconds(info);
}

constexpr int MARKER_READ_ATTEMPTS = 3;

void touch_state_at(const std::string& path, const timespec* times) {
    // O_NOFOLLOW: a link planted at a state file's path never redirects the write. Only a regular
    // file counts as a state file: a fifo there would hold the hook for ever, and a device would
    // take the write while the marker read on as not marked.
    const files::Fd fd = files::open_regular(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    // Truncating an empty file need not move its time; the covering rule depends on it moving.
    if (::futimens(fd.get(), times) != 0) throw OsError(errno, "futimens", path);
}

}  // namespace

std::optional<FreshMarker> _read_fresh_marker_version(const std::string& path) {
    std::optional<FreshMarker> read;
    for (int attempt = 0; attempt < MARKER_READ_ATTEMPTS; ++attempt) {
        const std::optional<long long> before = modified_ns(path);
        if (!before) return std::nullopt;
        if (covered(path, HANDOFF_STATE_SUFFIX)) return std::nullopt;
        const std::optional<std::string> text = files::read_text(path);
        if (!text) return std::nullopt;  // removed since the test above
        read = FreshMarker{.text = pyfmt::strip(pyfmt::decode_replace(*text)), .written_ns = *before};
        // Unchanged around the read: the text is the one written at that time.
        if (modified_ns(path) == before) return read;
    }
    return read;
}

std::optional<std::string> _read_fresh_marker(const std::string& path) {
    std::optional<FreshMarker> marker = _read_fresh_marker_version(path);
    if (!marker) return std::nullopt;
    return std::move(marker->text);
}

void _touch_state(const std::string& path) {
    touch_state_at(path, nullptr);
}

std::string _handoff_lock_path(std::string_view root, std::string_view role, const state::Instance& instance) {
    return paths::join(state::session_marker_dir(root, instance), std::string(role) + ".handoff.lock");
}

void _mark_handing_off(const std::string& marker_path, const std::string& destination_role) {
    // Replaced atomically and never through a link; its time is the intent's. Not synced to disk
    // on the way to the paste: a kill leaves it whole all the same, and a crash of the machine
    // ends the panes it would guard against typing into twice.
    files::atomic_write(marker_path + std::string(INTENT_STATE_SUFFIX), destination_role + "\n",
                        {.keep_mode = false, .mode = state::STATE_FILE_MODE, .follow_symlink = false, .durable = false});
}

std::optional<HandoffIntent> _pending_intent(const std::string& marker_path) {
    const std::string path = marker_path + std::string(INTENT_STATE_SUFFIX);
    if (!covered(marker_path, INTENT_STATE_SUFFIX) || covered(marker_path, HANDOFF_STATE_SUFFIX)) return std::nullopt;
    const std::optional<double> at = file_mtime(path);
    const std::optional<std::string> text = files::read_text(path);
    if (!at || !text) return std::nullopt;
    return HandoffIntent{.at = *at, .destination_role = pyfmt::strip(*text)};
}

namespace {

// A record of one marker text: `fields` and the time of that text, one JSON line.
void write_version_record(const std::string& path, long long written_ns, nlohmann::ordered_json fields, bool durable) {
    fields["marker_ns"] = written_ns;
    files::atomic_write(path, json_out::dump(fields) + "\n",
                        {.keep_mode = false, .mode = state::STATE_FILE_MODE, .follow_symlink = false, .durable = durable});
}

// The fields of the record at `path` when it belongs to the marker text there now; none when there
// is no such record, it belongs to another text, or it cannot be read (then it is as good as none).
std::optional<nlohmann::json> read_version_record(const std::string& marker_path, std::string_view suffix) {
    const std::optional<long long> written = modified_ns(marker_path);
    if (!written) return std::nullopt;
    const std::string path = marker_path + std::string(suffix);
    // Never through a link: a record one points to elsewhere, however well it matches the marker,
    // must not stand for one.
    const std::optional<std::string> text = state::read_state_file(path);
    if (!text) return std::nullopt;
    nlohmann::json record = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) return std::nullopt;
    const auto version = record.find("marker_ns");
    if (version == record.end() || !version->is_number_integer() || version->get<long long>() != *written) {
        return std::nullopt;
    }
    return record;
}

std::optional<std::string> text_field(const nlohmann::json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void _mark_prompt_left(const std::string& marker_path, long long written_ns, const PromptLeft& prompt) {
    // Not synced, as the intent is not: a crash of the machine ends the panes it guards.
    write_version_record(marker_path + std::string(PROMPT_LEFT_STATE_SUFFIX), written_ns,
                         {{"destination", prompt.destination_role}, {"sent_at", prompt.sent_at}}, /*durable=*/false);
}

std::optional<PromptLeft> _prompt_left(const std::string& marker_path, clock::Clock& clock) {
    const std::optional<nlohmann::json> record = read_version_record(marker_path, PROMPT_LEFT_STATE_SUFFIX);
    if (!record) return std::nullopt;
    const std::optional<std::string> destination = text_field(*record, "destination");
    const auto sent_at = record->find("sent_at");
    if (!destination || sent_at == record->end() || !sent_at->is_number()) return std::nullopt;
    // The text is read before its prompt is sent, so a send that typed it lies between its write
    // and now. A send time outside (a record planted beside the marker, or stamped by a clock that
    // has gone back since) is no send of this text: believed, it would have a turn seen since then
    // taken for this prompt's, and the hand-off recorded as made with nothing typed.
    constexpr double NS_PER_SECOND = 1e9;
    const double written = static_cast<double>(record->at("marker_ns").get<long long>()) / NS_PER_SECOND;
    const double sent = sent_at->get<double>();
    if (sent < written || sent > clock.wall()) return std::nullopt;
    return PromptLeft{.destination_role = *destination, .sent_at = sent};
}

void _mark_topic_opened(const std::string& marker_path, long long written_ns, const OpenedTopic& topic) {
    // Synced: the run it names is kept by the terminal, which outlives this process.
    write_version_record(marker_path + std::string(TOPIC_STATE_SUFFIX), written_ns,
                         {{"run_id", text_or_null(topic.run_id)}, {"item_run_id", text_or_null(topic.item_run_id)}},
                         /*durable=*/true);
}

std::optional<OpenedTopic> _opened_topic(const std::string& marker_path) {
    const std::optional<nlohmann::json> record = read_version_record(marker_path, TOPIC_STATE_SUFFIX);
    if (!record) return std::nullopt;
    return OpenedTopic{.run_id = text_field(*record, "run_id"), .item_run_id = text_field(*record, "item_run_id")};
}

void _mark_budget_checked(const std::string& marker_path, long long written_ns, const BudgetDecision& decision) {
    // Synced: the crossing it reports is marked once per session, so a lost record would let a
    // retry past the budget.
    nlohmann::ordered_json projection(nullptr);
    if (const std::optional<tiers::budget::Projection>& p = decision.verdict.projection) {
        projection = {{"size", p->size},     {"budget", p->budget},       {"source", p->source},
                      {"spent", p->spent},   {"projected", p->projected}, {"hops_left", p->hops_left}};
    }
    write_version_record(marker_path + std::string(BUDGET_STATE_SUFFIX), written_ns,
                         {{"intended_role", decision.intended_role},
                          {"kind", decision.verdict.kind},
                          {"projection", std::move(projection)}},
                         /*durable=*/true);
}

std::optional<BudgetDecision> _budget_checked(const std::string& marker_path) {
    const std::optional<nlohmann::json> record = read_version_record(marker_path, BUDGET_STATE_SUFFIX);
    if (!record) return std::nullopt;
    const std::optional<std::string> intended_role = text_field(*record, "intended_role");
    const std::optional<std::string> kind = text_field(*record, "kind");
    if (!intended_role || !kind) return std::nullopt;
    BudgetDecision decision{.intended_role = *intended_role, .verdict = {.kind = *kind, .projection = std::nullopt}};
    const auto projection = record->find("projection");
    if (projection != record->end() && projection->is_object()) {
        const auto number = [&](const char* key) -> std::optional<double> {
            const auto found = projection->find(key);
            if (found == projection->end() || !found->is_number()) return std::nullopt;
            return found->get<double>();
        };
        const std::optional<std::string> size = text_field(*projection, "size");
        const std::optional<std::string> source = text_field(*projection, "source");
        const std::optional<double> budget = number("budget");
        const std::optional<double> spent = number("spent");
        const std::optional<double> projected = number("projected");
        const auto hops_left = projection->find("hops_left");
        if (!size || !source || !budget || !spent || !projected || hops_left == projection->end() ||
            !hops_left->is_number_integer()) {
            return std::nullopt;
        }
        decision.verdict.projection = tiers::budget::Projection{.size = *size,
                                                                .budget = *budget,
                                                                .source = *source,
                                                                .spent = *spent,
                                                                .projected = *projected,
                                                                .hops_left = hops_left->get<int>()};
    }
    return decision;
}

void _mark_handed_off(const std::string& marker_path, std::optional<long long> written_ns) {
    const std::string path = marker_path + std::string(HANDOFF_STATE_SUFFIX);
    if (!written_ns) return _touch_state(path);
    constexpr long long NS_PER_SECOND = 1'000'000'000;
    const timespec at{.tv_sec = static_cast<time_t>(*written_ns / NS_PER_SECOND),
                      .tv_nsec = static_cast<long>(*written_ns % NS_PER_SECOND)};
    const timespec times[2] = {at, at};
    touch_state_at(path, times);
}

bool _marker_present_and_handed(const std::string& marker_path) {
    return file_mtime(marker_path) && covered(marker_path, HANDOFF_STATE_SUFFIX);
}

void _retire_handed_markers(std::string_view root, std::string_view role, const state::Instance& instance) {
    for (const std::string& marker :
         {state::done_marker_path(root, role, instance), state::blocked_marker_path(root, role, instance)}) {
        if (!_marker_present_and_handed(marker)) continue;
        remove_if_present(marker);
        for (const std::string_view suffix :
             {HANDOFF_STATE_SUFFIX, NOTIFIED_STATE_SUFFIX, NAG_STATE_SUFFIX, INTENT_STATE_SUFFIX,
              PROMPT_LEFT_STATE_SUFFIX, TOPIC_STATE_SUFFIX, BUDGET_STATE_SUFFIX}) {
            remove_if_present(marker + std::string(suffix));
        }
    }
}

bool _already_nagged(const std::string& done_path) {
    return file_mtime(done_path + std::string(NAG_STATE_SUFFIX)).has_value();
}

void _mark_nagged(const std::string& done_path) {
    state::make_state_dirs(paths::dirname(done_path));
    _touch_state(done_path + std::string(NAG_STATE_SUFFIX));
}

void _clear_nag(const std::string& done_path) {
    const std::string nag = done_path + std::string(NAG_STATE_SUFFIX);
    if (file_mtime(nag)) remove_if_present(nag);
}

bool _already_notified(const std::string& marker_path) { return covered(marker_path, NOTIFIED_STATE_SUFFIX); }

void _mark_notified(const std::string& marker_path) { _touch_state(marker_path + std::string(NOTIFIED_STATE_SUFFIX)); }

void _notify_terminal_state(const Context& ctx, std::string_view role, const std::string& marker_path,
                            std::string_view kind) {
    if (_already_notified(marker_path)) return;
    notify(ctx, "zembrel: " + std::string(role) + " " + std::string(kind),
           "'" + std::string(role) + "' " + std::string(kind) + " in workspace " + ctx.root + ".");
    _mark_notified(marker_path);
}

bool _left_any_marker(std::string_view root, std::string_view role, const state::Instance& instance) {
    const std::string done = state::done_marker_path(root, role, instance);
    const std::string blocked = state::blocked_marker_path(root, role, instance);
    const std::optional<std::string> done_text = _read_fresh_marker(done);
    if (done_text && !done_text->empty()) return true;
    const std::optional<std::string> blocked_text = _read_fresh_marker(blocked);
    if (blocked_text && !blocked_text->empty()) return true;
    return _marker_present_and_handed(done) || _marker_present_and_handed(blocked);
}

bool has_unhanded_forward_work(std::string_view root, std::string_view role, const state::Instance& instance) {
    if (!stage_has_forward_duty(root, role, instance)) return false;
    if (files::is_file(state::run_complete_marker_path(root, instance))) return false;
    return !_left_any_marker(root, role, instance);
}

bool has_undelivered_handoff(std::string_view root, std::string_view role, const state::Instance& instance,
                             double stale_after_seconds, clock::Clock& clock) {
    if (state::find_stage(role) == nullptr) return false;
    if (files::is_file(state::run_complete_marker_path(root, instance))) return false;
    const double now = clock.wall();
    for (const std::string& marker :
         {state::done_marker_path(root, role, instance), state::blocked_marker_path(root, role, instance)}) {
        const std::optional<double> written = file_mtime(marker);
        if (!written) continue;
        // Any ".handed-off" at all counts here: a marker written again after a hand-off is the
        // Stop hook's to hand off, not a stuck delivery.
        if (file_mtime(marker + std::string(HANDOFF_STATE_SUFFIX))) continue;
        if (now - *written >= stale_after_seconds) return true;
    }
    return false;
}

}  // namespace zembrel::handoff
