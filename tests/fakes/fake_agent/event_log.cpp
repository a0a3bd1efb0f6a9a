/*
 * Appends each event as a JSON line stamped with the writer's agent, role, process and time. An
 * empty path turns writing off.
 */
#include "event_log.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>

#include "zembrel/support/files.hpp"

namespace fake_agent {

std::string dump(const nlohmann::ordered_json& value) {
    // An indent of -1 keeps the object on one line, and line breaks inside strings come out
    // escaped.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

EventLog::EventLog(std::string path, std::string agent, std::string role)
    : path_(std::move(path)), agent_(std::move(agent)), role_(std::move(role)) {}

void EventLog::write(const std::string& name, const nlohmann::ordered_json& fields) const {
    if (path_.empty()) return;
    nlohmann::ordered_json line;
    line["event"] = name;
    line["agent"] = agent_;
    line["role"] = role_;
    line["pid"] = static_cast<long>(::getpid());
    line["ts"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Copied last, so a field named like a stamp, such as "role", replaces its value.
    for (const auto& [key, value] : fields.items()) line[key] = value;
    try {
        zembrel::files::append_line(path_, dump(line));
    } catch (const std::exception&) {
        // The log is for the tests' eyes only; the fake goes on without it.
    }
}

}  // namespace fake_agent
