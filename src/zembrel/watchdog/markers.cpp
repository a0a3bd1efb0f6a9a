#include "zembrel/watchdog/markers.hpp"

#include <nlohmann/json.hpp>

#include "zembrel/state/store.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::watchdog {

std::string _marker_path(std::string_view root, std::string_view role, const Instance& instance,
                         std::string_view suffix) {
    return state::session_marker_dir(root, instance) + "/" + std::string(role) + "." + std::string(suffix);
}

void _write_marker(std::string_view root, std::string_view role, const Instance& instance, std::string_view suffix,
                   clock::Clock& clock) {
    state::write_state_file(_marker_path(root, role, instance, suffix), pyfmt::float_repr(clock.wall()) + "\n");
}

void _clear_marker(std::string_view root, std::string_view role, const Instance& instance, std::string_view suffix) {
    files::remove_if_exists(_marker_path(root, role, instance, suffix));
}

void _clear_idle_escalation(std::string_view root, std::string_view role, const Instance& instance) {
    _clear_marker(root, role, instance, SILENT_NUDGED_SUFFIX);
    _clear_marker(root, role, instance, SILENT_ESCALATED_SUFFIX);
}
void _write_limited_marker(std::string_view root, std::string_view role, const Instance& instance,
                           const nlohmann::ordered_json& payload) {
    state::write_state_file(_marker_path(root, role, instance, LIMITED_SUFFIX), json_out::dump(payload, json_out::Style::spaced));
}

std::optional<nlohmann::ordered_json> _read_limited_marker(std::string_view root, std::string_view role,
                                                           const Instance& instance) {
    const std::string path = _marker_path(root, role, instance, LIMITED_SUFFIX);
    // A pipe or device in the marker's place would block the pass; only a regular file is read.
    if (files::exists(path) && !files::is_file(path) && !files::is_dir(path)) return std::nullopt;
    const std::optional<std::string> content = files::read_text(path);
    if (!content) return std::nullopt;
    // Bytes that are not UTF-8 make no usable record either: the pane then starts a new episode
    // when its screen shows a limit, instead of failing every pass on this one file.
    nlohmann::ordered_json record = nlohmann::ordered_json::parse(*content, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) return std::nullopt;
    return record;
}

}  // namespace zembrel::watchdog
