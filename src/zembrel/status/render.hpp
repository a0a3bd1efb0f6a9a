// The text board `zembrel status` prints: blocks "Waiting on you", "Stalled", "Working", the plan
// line, the saver-mode lines and the spend line, each followed by an empty line but the last; or a
// one-line all-clear. Pure text over the board.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "zembrel/status/board.hpp"

namespace zembrel::status {

// The report, ending in one line feed.
std::string render(const Status& status);
// The same written to `out` as it is made.
void write_board(std::ostream& out, const Status& status);

// A short duration: whole seconds (truncated) under 90 s ("89s"), whole minutes (rounded down)
// under 5400 s ("89m"), else hours with one decimal ("1.5h"); "" for none.
std::string _ago(std::optional<double> seconds);

}  // namespace zembrel::status
