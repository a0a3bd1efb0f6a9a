// A send's side of the record of what the tool typed into a pane and has not seen taken
// (state::pane_leftover): read before the paste decision, so the tool's own leftover is known for
// what it is (common::before_paste); written before the paste; forgotten once the text is seen
// leaving the input, or once a prefill shows (then it is the user's to edit or send).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zembrel/agents/input_box.hpp"
#include "zembrel/state/paths.hpp"

namespace zembrel::backends::common {

class TypedRecord {
public:
    // The record of `role`'s pane in the session directory of `root` and `instance`, read now. A
    // pane that names no valid session and role has none: nothing is read or written for it.
    static TypedRecord of_role(std::string_view root, const state::Instance& instance, std::string_view role);
    // The record at `path` (none: no record is kept), read now.
    explicit TypedRecord(std::optional<std::string> path);

    // What an earlier send typed there and never saw taken; none when nothing is recorded.
    const std::optional<std::string>& leftover() const { return leftover_; }
    // Just before the paste of `text` into the box `before` (as it stands after any clear), or
    // when `kept` an earlier attempt's copy of it stays: the text is recorded when it stands
    // alone in the input; pasted behind what stands there, it and that text are no leftover the
    // next send may empty, and the record goes.
    void typing(const agents::InputBox& before, std::string_view text, bool kept) const;
    // The text was seen leaving the input, or shown as a prefill for the user.
    void done() const;

private:
    std::optional<std::string> path_;
    std::optional<std::string> leftover_;
};

}  // namespace zembrel::backends::common
