// The test's side of a stand-in's held call (ZEMBREL_FAKE_<KEY>_HOLD, tests/fakes/gate.hpp): the
// call waits at the gate until the test opens it, or until the gate goes out of scope, so a test
// that fails half way never leaves a held call waiting.
//
//   Gate gate(sandbox.root() / "tmux.gate");
//   start_program({...}, log, {"ZEMBREL_FAKE_TMUX_WHEN=send-keys", gate.hold("TMUX")});
//   ... the call is recorded: the caller is at that step, and stays there ...
//   gate.open();
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace zembrel::testing {

class Gate {
public:
    explicit Gate(std::filesystem::path path) : path_(std::move(path)) {}
    ~Gate() { open(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // The environment entry that holds the calls of the stand-in whose key is `key` ("TMUX").
    std::string hold(std::string_view key) const {
        return "ZEMBREL_FAKE_" + std::string(key) + "_HOLD=" + path_.string();
    }
    // Lets every held call go, and every later one pass.
    void open() const { std::ofstream{path_}; }

private:
    std::filesystem::path path_;
};

}  // namespace zembrel::testing
