/*
 * Moves one role's usage-limit episode forward by at most one step per call, with the marker's
 * JSON as its only memory. No marker means a first sighting; a marker without a numeric resumed_at
 * waits for resume_at; one with it waits out the cooldown and is then judged by the screen.
 * Callers must pass the marker as just read, since the step is chosen from it alone.
 */
#include "zembrel/watchdog/usage_limit.hpp"

#include "zembrel/state/journal.hpp"
#include "zembrel/watchdog/markers.hpp"

namespace zembrel::watchdog {

namespace {

using Json = nlohmann::ordered_json;

// A member read back as a time: a number, else `fallback`.
double number_or(const Json& marker, const char* key, double fallback) {
    const auto found = marker.find(key);
    if (found == marker.end() || !found->is_number()) return fallback;
    return found->get<double>();
}

std::optional<double> optional_number(const Json& marker, const char* key) {
    // Null is no number, so a fresh marker's resumed_at reads as none, just like a missing or
    // mistyped member.
    const auto found = marker.find(key);
    if (found == marker.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

Json fresh_marker(double detected_at, std::optional<double> reset_at, double resume_at) {
    Json marker = Json::object();
    marker["detected_at"] = detected_at;
    marker["reset_at"] = reset_at ? Json(*reset_at) : Json(nullptr);
    marker["resume_at"] = resume_at;
    marker["resumed_at"] = nullptr;
    return marker;
}

std::optional<double> reset_of(const std::optional<agents::UsageLimit>& limit) {
    return limit ? limit->reset_at : std::nullopt;
}

}  // namespace

double _compute_resume_at(double detected_at, std::optional<double> reset_at, double resume_after_seconds) {
    // A reset at 5000 with a delay of 30 gives 5030; a sighting at 1000 without a reset time gives
    // 4600.
    if (reset_at) return *reset_at + resume_after_seconds;
    return detected_at + RESUME_FALLBACK_SECONDS;
}

void _notify_usage_limit(const Watch& watch, const std::string& role, bool still_limited) {
    const std::string message = "'" + role + "' pane in " + watch.root +
                                (still_limited ? " is still usage-limited after a resume attempt."
                                               : " hit a usage limit; will resume automatically.");
    notify(watch, "zembrel: usage limit", message);
}

void _handle_usage_limit(const Watch& watch, const UsageLimitCheck& check) {
    const std::string& role = check.role;
    if (!check.marker) {
        const std::optional<double> reset_at = reset_of(check.limit);
        const double resume_at = _compute_resume_at(check.now, reset_at, check.resume_after_seconds);
        logger().warning("Pane '" + role + "' in workspace '" + watch.root + "' looks usage-limited - resuming around " +
                         state::journal::local_ctime(resume_at));
        // The marker goes first: if the journal or the notification then throws, the next pass
        // finds the episode already open and does not announce it again.
        _write_limited_marker(watch.root, role, watch.instance, fresh_marker(check.now, reset_at, resume_at));
        state::journal::append_event(watch.root, watch.instance, {.role = role, .event = "usage_limited"}, watch.clock);
        _notify_usage_limit(watch, role, false);
        return;
    }
    Json marker = *check.marker;
    const std::optional<double> resumed_at = optional_number(marker, "resumed_at");
    if (!resumed_at) {
        // A marker without a usable resume_at falls back to 0 and is due at once, instead of
        // holding the pane in this state for good.
        if (check.now < number_or(marker, "resume_at", 0.0)) return;
        if (!check.auto_resume) {
            // Nobody will type the resume prompt: once the limit has lifted on screen the pane
            // is the user's again and its ordinary checks resume.
            if (!check.limit) _clear_marker(watch.root, role, watch.instance, LIMITED_SUFFIX);
            return;
        }
        try {
            // Another writer in the pane now, or a prompt not taken: the nudge waits for the next pass.
            if (send_notice(watch, role, check.pane,
                            {.text = std::string(NUDGE), .submit = check.auto_handoff, .agent = check.agent_name}) !=
                Notice::taken) {
                return;
            }
        } catch (const std::exception& error) {
            logger().error_with_traceback("Failed to send resume nudge to '" + role + "' - will retry", error);
            return;
        }
        // Set only once the prompt was taken; this number is what keeps later passes from typing
        // it again. The other members are carried over from the copied marker.
        marker["resumed_at"] = check.now;
        _write_limited_marker(watch.root, role, watch.instance, marker);
        return;
    }
    // After a prompt at 5030, passes before 5090 return here whether or not the screen still shows
    // the limit.
    if (check.now - *resumed_at < RESUME_COOLDOWN_SECONDS) return;
    if (!check.limit) {
        _clear_marker(watch.root, role, watch.instance, LIMITED_SUFFIX);
        return;
    }
    const std::optional<double> reset_at = reset_of(check.limit);
    // Replacing the whole marker puts resumed_at back to null, so the role waits for the new
    // resume_at and can be prompted again. No second journal event is added.
    _write_limited_marker(watch.root, role, watch.instance,
                          fresh_marker(check.now, reset_at, _compute_resume_at(check.now, reset_at, check.resume_after_seconds)));
    _notify_usage_limit(watch, role, true);
}

}  // namespace zembrel::watchdog
