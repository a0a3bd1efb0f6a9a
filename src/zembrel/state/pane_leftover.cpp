/*
 * Stores a role's typed text as a JSON object with the single member "text" and gives it back. The
 * file is the only state, and its path, as built here, is what the other functions take. Writing
 * and removing log a failure and go on, while reading answers malformed content with none.
 */
#include "zembrel/state/pane_leftover.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "zembrel/state/store.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::state::pane_leftover {

namespace {

void log_failure(const std::string& what, const std::string& path, const std::exception& error) {
    const log::Logger logger("zembrel.state");
    if (logger.enabled_for(log::Level::debug)) logger.debug("Could not " + what + " " + path + ": " + error.what());
}

}  // namespace

std::string path(std::string_view session_dir, std::string_view role) {
    return paths::join(session_dir, std::string(role) + ".typed");
}

void record(const std::string& path, std::string_view text) {
    // Building and dumping the JSON is covered as well as the write, so a failure there does not
    // stop the send either.
    try {
        nlohmann::json content = nlohmann::json::object();
        content["text"] = std::string(text);
        // Written on the way to every paste: not synced. Lost in a crash, the leftover is only
        // not recognised.
        write_state_file(path, json_out::dump(content) + "\n", /*durable=*/false);
    } catch (const std::exception& error) {
        log_failure("record the text typed at", path, error);
    }
}

std::optional<std::string> read(const std::string& path) {
    const std::optional<std::string> written = read_state_file(path);
    if (!written) return std::nullopt;  // no record, a link, or what no send wrote
    // With exceptions off, malformed text parses to a discarded value, which the object test below
    // turns away.
    const nlohmann::json content = nlohmann::json::parse(*written, nullptr, /*allow_exceptions=*/false);
    if (!content.is_object()) return std::nullopt;
    const auto text = content.find("text");
    // The type is tested first because get would throw on a number or null, and nothing here
    // catches it.
    if (text == content.end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

void forget(const std::string& path) {
    try {
        files::remove_if_exists(path);
    } catch (const std::exception& error) {
        log_failure("remove the record of the text typed at", path, error);
    }
}

}  // namespace zembrel::state::pane_leftover
