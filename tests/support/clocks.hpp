// Fake clocks for tests whose waits stand for something happening elsewhere meanwhile.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "zembrel/support/clock.hpp"

namespace zembrel::testing {

// A FakeClock whose every sleep stands for what another process or a worker does meanwhile:
// after the n-th sleep it runs `steps[n-1]` when there is one, then calls `on_sleep(n)`.
class SteppingClock : public clock::FakeClock {
public:
    using FakeClock::FakeClock;
    std::vector<std::function<void()>> steps;
    std::function<void(int)> on_sleep;
    int sleeps = 0;
    void sleep(double seconds) override {
        FakeClock::sleep(seconds);
        ++sleeps;
        if (static_cast<std::size_t>(sleeps) <= steps.size()) steps[static_cast<std::size_t>(sleeps) - 1]();
        if (on_sleep) on_sleep(sleeps);
    }
};

// Fake time for a backend's deadlines, with each sleep also taking a quarter of its length (at
// most a tenth of a second) for real, so that the agents in the panes, which run on real time,
// get to start, draw and quit while the backend polls them. Every wait still ends on the first
// poll that sees what it waits for.
class PacedClock : public clock::FakeClock {
public:
    using FakeClock::FakeClock;
    void sleep(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds / 4, 0.1)));
        FakeClock::sleep(seconds);
    }
};

}  // namespace zembrel::testing
