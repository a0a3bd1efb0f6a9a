/*
 * Probes cmux by running its command-line program and, where the socket refuses, edits cmux's JSON
 * settings. Control runs from a first probe through an optional launch and wait to the edit, a
 * reload and a last probe, returning as soon as the outcome is settled. The stages pass a
 * Reachability pair along, and the exact refusal text inside it is what permits the edit, so
 * rewording that message on the way would stop the repair. The edit validates the old document
 * before writing anything, then makes the backup, and replaces the settings by a rename as its
 * last step.
 */
#include "zembrel/maintenance/cmux_automation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "zembrel/platform/desktop.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_in.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::maintenance::cmux_automation {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.environment");
    return instance;
}

// Any non-empty value counts, so "0" skips just as "1" does; only an unset or empty variable does
// not.
bool skip_set() {
    const char* value = std::getenv("ZEMBREL_SKIP_ASSET_SYNC");
    return value != nullptr && *value != '\0';
}

// The old file's bytes, permission bits and modification time at `backup`, replacing an earlier
// backup. A link planted at the backup's name is removed, never written through.
void copy_to_backup(const std::string& path, const std::string& backup, const struct stat& info) {
    const std::optional<std::string> content = files::read_text(path);
    // Throwing here makes _enable_socket_automation give up before the original is replaced, so no
    // edit happens without a backup.
    if (!content) throw_os_error("open", path, ENOENT);
    files::remove_if_exists(backup);
    // With O_EXCL the open fails if something has taken the name again since the removal. Mode
    // 0600 keeps the content private until the old permission bits are applied.
    files::Fd fd = files::open_fd(backup, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    files::write_all(fd.get(), *content, backup);
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. Unlike the
    // mode given to open, fchmod is not subject to the umask.
    if (::fchmod(fd.get(), info.st_mode & 07777) != 0) throw_os_error("chmod", backup);
#ifdef __APPLE__
    const struct timespec times[2] = {info.st_atimespec, info.st_mtimespec};
#else
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
#endif
    // The times are set after the content, because a write would move the modification time to
    // now.
    if (::futimens(fd.get(), times) != 0) throw_os_error("utime", backup);
}

// The document at "<path>.tmp", created 0600 (a leftover or a link there removed first), given
// `mode` when the old file had one, then renamed over `path`.
void replace_through_temporary(const std::string& path, const std::string& text, std::optional<mode_t> mode) {
    const std::string temporary = path + ".tmp";
    files::remove_if_exists(temporary);
    {
        files::Fd fd = files::open_fd(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        files::write_all(fd.get(), text, temporary);
        if (mode && ::fchmod(fd.get(), *mode) != 0) throw_os_error("chmod", temporary);
        // The data is flushed before the rename, so that a crash soon afterwards does not leave
        // the settings name pointing at content that never reached the disk.
        if (::fsync(fd.get()) != 0) throw_os_error("fsync", temporary);
    }
    // Both names lie in the same folder, so the rename swaps the file in one step: a reader finds
    // either the whole old document or the whole new one. A failure leaves the old file in place.
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw_os_error("rename", temporary);
}

}  // namespace

Reachability is_cmux_reachable(double timeout) {
    process::RunResult result;
    try {
        result = process::run({"cmux", "ping"}, {.timeout = timeout});
    } catch (const std::exception& error) {
        return {false, std::string("Could not run 'cmux ping': ") + error.what()};
    }
    if (result.timed_out) {
        return {false, "Could not run 'cmux ping': no answer within " + pyfmt::float_repr(timeout) + " seconds"};
    }
    if (result.returncode == 0 && result.out.find("PONG") != std::string::npos) return {true, std::nullopt};
    std::string failure = pyfmt::strip(pyfmt::decode_replace(result.err));
    if (failure.empty()) failure = pyfmt::strip(pyfmt::decode_replace(result.out));
    // The program's own wording is dropped for the fixed constant, because _is_cmux_only_refusal
    // compares whole strings.
    if (failure.find("Access denied") != std::string::npos) return {false, std::string(CMUX_SOCKET_CONTROL_MODE_HELP)};
    if (failure.empty()) return {false, "'cmux ping' failed for an unknown reason"};
    return {false, failure};
}

bool _is_cmux_only_refusal(std::string_view message) { return message == CMUX_SOCKET_CONTROL_MODE_HELP; }

std::string _cmux_config_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string base = xdg != nullptr && *xdg != '\0' ? std::string(xdg) : paths::join(paths::home_dir(), ".config");
    return paths::join(base, "cmux", "cmux.json");
}

bool _reload_cmux_config(double timeout) {
    try {
        const process::RunResult result = process::run({"cmux", "reload-config"}, {.timeout = timeout});
        return !result.timed_out && result.returncode == 0;
    } catch (const std::exception&) {
        return false;
    }
}

Reachability _wait_for_cmux_reachable(double timeout, clock::Clock& clock) {
    const double deadline = clock.monotonic() + timeout;
    Reachability last = is_cmux_reachable();
    // The deadline is tested only between rounds. With a 10 second wait, a round begun at 9.9
    // sleeps until 10.2, and its ping may then take its own 5 seconds, ending near 15.2. A timeout
    // of zero still gives the one probe above.
    while (!last.first && clock.monotonic() < deadline) {
        clock.sleep(REACHABLE_POLL_SECONDS);
        last = is_cmux_reachable();
    }
    return last;
}

bool _enable_socket_automation(const std::string& path) {
    std::optional<std::string> text;
    try {
        text = files::read_text(path);
    } catch (const std::exception& error) {
        logger().error(pyfmt::format("Could not read '%s': %s; leaving it untouched.", {path, error.what()}));
        return false;
    }
    // A missing file starts from this empty object, so the edit creates one holding just the
    // automation setting. An existing but empty file is different: it fails to parse and is
    // refused. The ordered type keeps the members in the order they were read.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    if (text) {
        // A byte-order mark is not JSON, whatever a lenient reader makes of it.
        const bool bom = text->rfind("\xEF\xBB\xBF", 0) == 0;
        try {
            if (bom) throw std::invalid_argument("byte-order mark");
            // Depth is checked on the raw text, so a document nested too deep is never built. The
            // throw lands in the handler below and is reported like any other invalid JSON.
            if (json_in::nests_deeper_than(*text)) throw std::invalid_argument("nested too deep to walk");
            document = nlohmann::ordered_json::parse(*text);
        } catch (const std::exception&) {
            logger().error(pyfmt::format("'%s' is not valid JSON; leaving it untouched.", {path}));
            return false;
        }
        if (!document.is_object()) {
            logger().error(pyfmt::format("'%s' does not contain a JSON object; leaving it untouched.", {path}));
            return false;
        }
    }
    nlohmann::ordered_json automation = nlohmann::ordered_json::object();
    if (const auto found = document.find("automation"); found != document.end()) {
        if (!found->is_object()) {
            logger().error(pyfmt::format("'%s' has a non-object 'automation' key; leaving it untouched.", {path}));
            return false;
        }
        // Working on a copy of the old object keeps its other settings:
        // {"automation":{"x":1},"b":2} becomes
        // {"automation":{"x":1,"socketControlMode":"automation"},"b":2}.
        automation = *found;
    }
    automation["socketControlMode"] = "automation";
    document["automation"] = automation;

    try {
        files::make_dirs(paths::dirname(path));
        // Stays empty when there was no old file; the new one then keeps the 0600 it is created
        // with, and no backup is made.
        std::optional<mode_t> mode;
        if (text) {
            struct stat info {};
            // Taken before the backup and the replacement, as both need the old file's mode and
            // the backup also needs its times.
            if (::stat(path.c_str(), &info) != 0) throw_os_error("stat", path);
            mode = info.st_mode & 07777;
            copy_to_backup(path, path + ".bak", info);
        }
        replace_through_temporary(path, json_out::dump(document, json_out::Style::indent2) + "\n", mode);
    } catch (const std::exception& error) {
        logger().error(pyfmt::format("Could not write '%s': %s", {path, error.what()}));
        return false;
    }
    return true;
}

Reachability ensure_cmux_automation_enabled(const RepairOptions& options) {
    Reachability probe = is_cmux_reachable();
    if (probe.first) return probe;
    // The variable blocks the launch and also the settings edit further down, even when assume_yes
    // is set.
    const bool skip = skip_set();
    clock::Clock& clock = options.clock != nullptr ? *options.clock : clock::real();
    // A callable rather than a stored answer, because the state is asked for again after the
    // launch.
    const auto running = [&] { return options.is_cmux_running ? options.is_cmux_running() : platform::is_cmux_running(); };

    if (!running()) {
        if (!options.launch || skip) return {false, std::string(CMUX_NOT_RUNNING_HELP)};
        // Where the application cannot be started (off macOS) nothing is waited for: the launch
        // only says why it starts nothing.
        if (!options.launch_cmux && !platform::ON_MACOS) {
            platform::launch_cmux({.clock = &clock});
            return {false, std::string(CMUX_NOT_RUNNING_HELP)};
        }
        logger().info("cmux is not running; launching it...");
        try {
            if (options.launch_cmux) {
                options.launch_cmux();
            } else {
                platform::launch_cmux({.clock = &clock});
            }
        } catch (const std::exception& error) {
            // A launch request that fails (the opener timed out, say) may still have started the
            // application: the wait below tells.
            logger().warning(std::string("Could not launch cmux: ") + error.what());
        }
        probe = _wait_for_cmux_reachable(REACHABLE_WAIT_SECONDS, clock);
        if (probe.first) return probe;
        // An application that never came up gets the not-running help instead of the last ping's
        // error, which would tell the user less.
        if (!running()) return {false, std::string(CMUX_NOT_RUNNING_HELP)};
    }
    // The probe is the first one if cmux was already running, otherwise the last one of the wait.
    // Either way it failed, so it carries a message.
    const std::string message = probe.second.value_or("");
    // Only the refusal can be cured by the setting; a missing program or a timed-out ping is
    // handed back as it is.
    if (!_is_cmux_only_refusal(message) || skip) return {false, message};
    if (!options.assume_yes) {
        if (!options.questions.interactive()) {
            logger().error(
                "cmux's automation socket refused the connection. Re-run with 'zembrel doctor --yes' to fix it "
                "automatically, or apply the fix manually.");
            return {false, message};
        }
        if (!accepts(options.questions.ask("cmux's automation socket needs 'automation.socketControlMode' widened in "
                                           "~/.config/cmux/cmux.json. Apply this fix now? [y/N] "))) {
            return {false, message};
        }
    }
    if (!_enable_socket_automation(_cmux_config_path())) return {false, message};
    const std::string restart = message + std::string(RESTART_HINT);
    // The settings file is already changed at this point, so the message gains the restart hint
    // instead of the plain refusal text.
    if (!_reload_cmux_config()) return {false, restart};
    // A reload that exits 0 does not show that the socket now lets the tool in, so a fresh ping
    // decides.
    if (is_cmux_reachable().first) return {true, std::nullopt};
    return {false, restart};
}

}  // namespace zembrel::maintenance::cmux_automation
