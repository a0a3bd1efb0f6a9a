// The outside world of `zembrel-msg` and `zembrel-ask` for their tests: an environment map,
// captured standard streams, a FakeClock and, for every backend the command asks for, a fresh
// NotifyingBackend set up by `prepare` whose calls are kept in `calls` once the command drops it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/clocks.hpp"
#include "support/notifying_backend.hpp"
#include "zembrel/messaging/services.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::testing {

class MessagingWorld {
public:
    // Set before each run: the environment, how each new backend starts out, an error to raise
    // instead of making one.
    std::map<std::string, std::string> env;
    std::function<void(NotifyingBackend&)> prepare = [](NotifyingBackend&) {};
    std::optional<std::string> backend_error;
    SteppingClock clock{1700000000.0};

    // What the runs left: every backend call (one list per backend made) and the streams.
    std::vector<std::vector<std::string>> calls;
    std::ostringstream out;
    std::ostringstream err;

    messaging::Services services() {
        return {.getenv = [this](const char* name) -> std::optional<std::string> {
                    const auto found = env.find(name);
                    return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
                },
                .get_backend = [this]() -> std::unique_ptr<backends::TerminalBackend> {
                    if (backend_error) throw InvalidValue(*backend_error);
                    auto backend = std::make_unique<KeptBackend>(calls);
                    prepare(*backend);
                    return backend;
                },
                .clock = &clock,
                .out = &out,
                .err = &err};
    }

    // Every call of every backend, in order.
    std::vector<std::string> all_calls() const {
        std::vector<std::string> joined;
        for (const auto& list : calls) joined.insert(joined.end(), list.begin(), list.end());
        return joined;
    }

private:
    class KeptBackend : public NotifyingBackend {
    public:
        explicit KeptBackend(std::vector<std::vector<std::string>>& sink) : sink_(sink) {}
        ~KeptBackend() override { sink_.push_back(calls); }

    private:
        std::vector<std::vector<std::string>>& sink_;
    };
};

}  // namespace zembrel::testing
