// The one injectable clock. Every wait, poll and time-out of the tool goes through a Clock, so
// tests drive time with FakeClock and never wait for real.
#pragma once

namespace zembrel::clock {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic clock, for waits and deadlines.
    virtual double monotonic() = 0;
    // Seconds since the epoch, for stored times.
    virtual double wall() = 0;
    // Blocks for `seconds` (a fake clock just advances).
    virtual void sleep(double seconds) = 0;
};

// The process's real clock. Stateless; safe to share.
Clock& real();

// A clock that only moves when told to or when something sleeps on it.
class FakeClock : public Clock {
public:
    explicit FakeClock(double wall_start = 1700000000.0, double monotonic_start = 1000.0)
        : wall_(wall_start), monotonic_(monotonic_start) {}
    double monotonic() override { return monotonic_; }
    double wall() override { return wall_; }
    void sleep(double seconds) override { advance(seconds); }
    void advance(double seconds) {
        if (seconds > 0) {
            wall_ += seconds;
            monotonic_ += seconds;
        }
    }
    void set_wall(double wall) { wall_ = wall; }

private:
    double wall_;
    double monotonic_;
};

}  // namespace zembrel::clock
