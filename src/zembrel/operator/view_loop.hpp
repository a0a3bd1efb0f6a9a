// The pacing of the long-running hub views (`hub peek --follow`, `hub watch`): one pass a second
// until the view ends itself or the operator presses Ctrl-C, which ends the view quietly with
// status 0. Tests drive the passes with a fake clock and their own stop condition.
#pragma once

#include <functional>

#include "zembrel/support/clock.hpp"

namespace zembrel::operator_ {

inline constexpr double VIEW_PASS_INTERVAL_SECONDS = 1.0;

struct ViewLoop {
    clock::Clock* clock = &clock::real();
    // Asked before each pass and before each batch of output: true ends the view at once.
    std::function<bool()> stopped = [] { return false; };
};

// While it lives, SIGINT sets a flag instead of ending the process (the previous handling comes
// back when it goes); `loop()` is a ViewLoop on the real clock that stops once the flag is set.
// One per process.
class InterruptibleView {
public:
    InterruptibleView();
    ~InterruptibleView();
    InterruptibleView(const InterruptibleView&) = delete;
    InterruptibleView& operator=(const InterruptibleView&) = delete;

    ViewLoop loop() const;
};

}  // namespace zembrel::operator_
