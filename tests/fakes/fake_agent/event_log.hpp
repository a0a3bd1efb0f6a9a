// The fake's record of what it was asked to do, for tests to read: one JSON object per line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace fake_agent {

class EventLog {
public:
    // `path` empty: nothing is written. `agent` and `role` are stamped on every line.
    EventLog(std::string path, std::string agent, std::string role);

    // Appends {"event": name, "agent", "role", "pid", "ts", ...fields} as one line in one write, so
    // panes sharing the file never interleave. Failures are ignored: the log must not stop the fake.
    void write(const std::string& name, const nlohmann::ordered_json& fields = nlohmann::ordered_json::object()) const;

private:
    std::string path_;
    std::string agent_;
    std::string role_;
};

// JSON text that never throws on bytes that are not UTF-8 (they are replaced).
std::string dump(const nlohmann::ordered_json& value);

}  // namespace fake_agent
