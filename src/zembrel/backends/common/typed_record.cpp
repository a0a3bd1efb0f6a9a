/*
 * Keeps one pane's record of typed text through state::pane_leftover: the constructor reads it
 * once, typing() updates it ahead of a paste and done() removes it. Without a path these steps do
 * nothing, so callers need no check of their own.
 */
#include "zembrel/backends/common/typed_record.hpp"

#include <exception>

#include "zembrel/state/pane_leftover.hpp"
#include "zembrel/state/pipeline.hpp"

namespace zembrel::backends::common {

TypedRecord TypedRecord::of_role(std::string_view root, const state::Instance& instance, std::string_view role) {
    // The names come from the pane's tags: one that could lead out of the session directory
    // names no record.
    if (root.empty() || !state::is_valid_role_name(role)) return TypedRecord(std::nullopt);
    if (instance && !instance->empty() && !state::is_valid_instance(*instance)) return TypedRecord(std::nullopt);
    try {
        return TypedRecord(state::pane_leftover::path(state::session_marker_dir(root, instance), role));
    } catch (const std::exception&) {
        // An exception from building the path or reading the record ends as "no record" instead of
        // failing the send.
        return TypedRecord(std::nullopt);
    }
}

TypedRecord::TypedRecord(std::optional<std::string> path) : path_(std::move(path)) {
    if (path_) leftover_ = state::pane_leftover::read(*path_);
}

void TypedRecord::typing(const agents::InputBox& before, std::string_view text, bool kept) const {
    if (!path_) return;
    if (kept || before.state != agents::InputBox::State::holds_text) {
        state::pane_leftover::record(*path_, text);
    } else if (leftover_) {
        // leftover_ itself keeps the old text, since only the constructor sets it.
        state::pane_leftover::forget(*path_);
    }
}

void TypedRecord::done() const {
    if (path_) state::pane_leftover::forget(*path_);
}

}  // namespace zembrel::backends::common
