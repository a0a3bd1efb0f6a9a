#include "zembrel/state/panestate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::state::panestate {

namespace {

constexpr std::array<std::string_view, 4> VERDICTS{"busy", "idle", "unknown", "dead"};
constexpr std::array<std::string_view, 3> SOURCES{"turn-hook", "screen", "none"};

template <std::size_t N>
bool one_of(const nlohmann::json& value, const std::array<std::string_view, N>& names) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(names.begin(), names.end(), text) != names.end();
}

// Writes a sibling and renames it over `path`: a reader polling for a turn start never sees half a
// record, and a link planted at the path is replaced, not followed. No fsync: the record is only
// meaningful while the agent runs, and this is on the path of every turn of every agent.
void replace_quickly(const std::string& path, const std::string& content) {
    const std::string temp = paths::dirname(path) + "/." + paths::basename(path) + "." + std::to_string(::getpid()) + ".tmp";
    {
        const files::Fd fd = files::open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        files::write_all(fd.get(), content, temp);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        throw OsError(saved, "rename", path);
    }
}

}  // namespace

void record(std::string_view root, const state::Instance& instance, const RecordOptions& options, clock::Clock& clock) {
    std::string path;
    try {
        path = state::turn_marker_path(root, options.role, instance);
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        object["verdict"] = options.verdict;
        object["source"] = options.source;
        object["at"] = clock.wall();
        if (options.detail) object["detail"] = *options.detail;
        files::make_dirs(paths::dirname(path));
        replace_quickly(path, json_out::dump(object, json_out::Style::spaced) + "\n");
    } catch (const std::exception& error) {
        log::Logger("zembrel.panestate")
            .debug(pyfmt::format("Could not record turn state for '%s' at %s", {options.role, path}) + ": " +
                   error.what());
    }
}

PaneState read(std::string_view root, const state::Instance& instance, const ReadOptions& options) {
    std::optional<std::string> content;
    try {
        content = files::read_text(state::turn_marker_path(root, options.role, instance));
    } catch (const std::exception&) {
        return UNKNOWN;
    }
    if (!content) return UNKNOWN;
    const nlohmann::json record = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) return UNKNOWN;
    const auto field = [&](const char* key) { return record.contains(key) ? record.at(key) : nlohmann::json(); };
    const nlohmann::json verdict = field("verdict");
    const nlohmann::json source = field("source");
    const nlohmann::json at = field("at");
    // A boolean is no time, though JSON readers elsewhere might take it as 0 or 1.
    if (!one_of(verdict, VERDICTS) || !one_of(source, SOURCES) || !at.is_number()) return UNKNOWN;
    const double at_seconds = at.get<double>();
    const double now = options.now.value_or(clock::real().wall());
    if (now - at_seconds >= options.stale_after_seconds) return UNKNOWN;
    const nlohmann::json detail = field("detail");
    std::optional<std::string> detail_text;
    if (detail.is_string() && !detail.get_ref<const std::string&>().empty()) detail_text = detail.get<std::string>();
    return {verdict.get<std::string>(), source.get<std::string>(), at_seconds, detail_text};
}

}  // namespace zembrel::state::panestate
