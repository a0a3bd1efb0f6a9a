// A hold a test puts on a stand-in's call: the call waits until something exists at the gate's
// path, so the test finds the caller at exactly that step however slowly the machine runs, then
// lets it go by creating the path. The wait is bounded (a test that never opens the gate must not
// leave the stand-in behind), and a gate already open costs one stat.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

namespace zembrel::fakes {

inline constexpr std::chrono::seconds GATE_LIMIT{120};

inline void wait_at_gate(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + GATE_LIMIT;
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace zembrel::fakes
