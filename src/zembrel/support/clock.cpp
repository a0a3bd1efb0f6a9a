/*
 * Reads system time as seconds in a double and sleeps via nanosleep, behind one shared Clock.
 */
#include "zembrel/support/clock.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace zembrel::clock {

namespace {

double read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class RealClock final : public Clock {
public:
    double monotonic() override { return read(CLOCK_MONOTONIC); }
    double wall() override { return read(CLOCK_REALTIME); }
    void sleep(double seconds) override {
        // The negated test also returns on NaN, which `seconds <= 0` would let through.
        if (!(seconds > 0)) return;
        timespec req{};
        req.tv_sec = static_cast<time_t>(seconds);
        req.tv_nsec = static_cast<long>(std::fmod(seconds, 1.0) * 1e9);
        // A signal leaves the unslept time in req, so the retry sleeps only the rest.
        while (nanosleep(&req, &req) != 0 && errno == EINTR) {
        }
    }
};

}  // namespace

Clock& real() {
    static RealClock clock;
    return clock;
}

}  // namespace zembrel::clock
