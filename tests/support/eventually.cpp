/*
 * Polls on the steady clock, which wall-time changes do not move; with `seconds` at 0 the loop is
 * skipped and the condition is asked once.
 */
#include "support/eventually.hpp"

#include <chrono>
#include <thread>

namespace zembrel::testing {

bool eventually(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace zembrel::testing
