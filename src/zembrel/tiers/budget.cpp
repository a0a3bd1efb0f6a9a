/*
 * Keeps two small files per session: the chosen size word and a marker whose mere existence means
 * a crossing was reported. mark_crossed creates the marker and set_size removes it, so a crossing
 * can be claimed again after a size is set. File errors end in a fallback value or a warning
 * rather than an exception.
 */
#include "zembrel/tiers/budget.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zembrel/state/paths.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::tiers::budget {

namespace {

log::Logger logger() { return log::Logger("zembrel.budget"); }

}  // namespace

std::optional<std::string> normalize_size(const std::optional<std::string>& size) {
    if (!size || std::find(SIZE_NAMES.begin(), SIZE_NAMES.end(), *size) == SIZE_NAMES.end()) return std::nullopt;
    return size;
}

std::optional<std::string> read_size(const SessionRef& session) {
    if (!state::saver_active(session.root, session.instance)) return std::nullopt;
    std::optional<std::string> text;
    try {
        // An OsError here counts as no size, but text that is not UTF-8 throws to the caller.
        text = files::read_text(state::spend_size_path(session.root, session.instance));
    } catch (const OsError&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    if (!pyfmt::valid_utf8(*text)) throw InvalidValue("spend size file is not valid UTF-8 text");
    return normalize_size(pyfmt::strip(*text));
}

void set_size(const SessionRef& session, const std::string& size) {
    const std::string path = state::spend_size_path(session.root, session.instance);
    const std::string marker = state::budget_crossed_path(session.root, session.instance);
    try {
        state::write_state_file(path, size);
        // Removed only after the new size is written; if the write throws, the old size and its
        // marker both stay.
        files::remove_if_exists(marker);
    } catch (const OsError& error) {
        // ENOENT is dropped without a warning.
        if (error.code() == ENOENT) return;
        logger().warning(pyfmt::format("Failed to persist spend size '%s' for '%s'", {size, session.root}));
    }
}

bool is_crossed(const SessionRef& session) {
    return files::is_file(state::budget_crossed_path(session.root, session.instance));
}

bool mark_crossed(const SessionRef& session) {
    const std::string marker = state::budget_crossed_path(session.root, session.instance);
    try {
        state::make_state_dirs(paths::dirname(marker));
        files::Fd fd = files::open_fd(marker, O_WRONLY | O_CREAT | O_EXCL, state::STATE_FILE_MODE);
        files::write_all(fd.get(), "1\n", marker);
    } catch (const OsError& error) {
        // The call name is checked too, so that an EEXIST from making the directories is not
        // mistaken for an existing marker.
        if (error.code() == EEXIST && error.call() == "open") return false;
        logger().warning(pyfmt::format("Failed to record budget crossing for '%s'", {session.root}));
    }
    return true;
}

}  // namespace zembrel::tiers::budget
