// Waiting in tests for what a real program (tmux, a program in a pane, a detached child) does on
// its own time. Fake-clock code never needs this; it is only for the outside world.
#pragma once

#include <functional>

namespace zembrel::testing {

// Polls every 10 ms until `condition` holds or `seconds` have passed, and looks once more at the
// deadline (a slow machine may have stalled the loop); answers whether it held. A generous limit
// costs nothing when the condition comes true, so the default is long; a test that expects the
// condition never to hold passes a short one.
bool eventually(const std::function<bool()>& condition, double seconds = 30.0);

}  // namespace zembrel::testing
