/*
 * Carries out the operator's config, reset, gc and deferrals commands by calling the configuration
 * and state layers and reporting what they did. Reset and gc share one course: work out what would
 * change, show it, stop there on a dry run, ask unless --yes was given, and only then act. Reports
 * go to the console's stream, while warnings, refusals and the result of `config set` go through
 * one shared logger. A refusal throws ExitRequest{1}, but a "no" to the question returns normally.
 */
#include "zembrel/cli/operator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

#include "zembrel/config/config.hpp"
#include "zembrel/config/reset.hpp"
#include "zembrel/config/set.hpp"
#include "zembrel/state/deferrals_scan.hpp"
#include "zembrel/state/housekeeping.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/terminal_text.hpp"

namespace zembrel::cli {

namespace {

namespace fs = std::filesystem;

// Built on first use and kept for the life of the process, so every message here carries the same
// logger name.
const log::Logger& operator_logger() {
    static const log::Logger instance("zembrel.cli");
    return instance;
}

// Zero takes the plural too: "Removed 0 directories".
const char* directories(std::size_t count) { return count == 1 ? "directory" : "directories"; }
const char* files_word(std::size_t count) { return count == 1 ? "file" : "files"; }

// Temporary files that writers killed before their rename left in the state home and the
// configuration directory, stale ones only (a live writer's file is young).
std::vector<std::string> leftover_temporary_files() {
    // One clock reading serves both scans, so the same moment decides what is stale in either
    // directory.
    const double now = clock::real().wall();
    std::vector<std::string> found = files::find_stale_temps(state::state_home(), now);
    for (std::string& path : files::find_stale_temps(paths::dirname(config::config_path()), now)) {
        found.push_back(std::move(path));
    }
    return found;
}

// Lists the leftover temporary files and, unless it is a dry run, removes them: they are ours by
// their names and no writer will ever rename them, so no confirmation is asked.
void collect_leftover_temporary_files(bool dry_run, std::ostream& out) {
    const std::vector<std::string> leftovers = leftover_temporary_files();
    // With no leftovers nothing is printed at all, and gc's output begins with the orphan report.
    if (leftovers.empty()) return;
    out << leftovers.size() << " leftover temporary " << files_word(leftovers.size()) << " of interrupted writes:\n";
    for (const std::string& path : leftovers) out << "  " << path << "\n";
    if (dry_run) {
        out << "(--dry-run: nothing removed)\n";
        return;
    }
    std::size_t removed = 0;
    // A failed unlink is logged and the loop goes on. Only successes are counted: of 3 listed
    // files with one failure, the last line reads "Removed 2 temporary files".
    for (const std::string& path : leftovers) {
        if (::unlink(path.c_str()) == 0) {
            ++removed;
        } else {
            operator_logger().warning("Could not remove " + path);
        }
    }
    out << "Removed " << removed << " temporary " << files_word(removed) << "\n";
}

// Adds to the caller's running total, so the recursion needs no return value and a skipped entry
// simply leaves the sum as it was.
void sum_files(const fs::path& directory, std::uintmax_t& total) {
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error) return;  // a directory that cannot be listed adds nothing
    for (const fs::directory_entry& entry : entries) {
        struct stat info {};
        // stat follows links, so a link to a file counts with the size of its target.
        if (::stat(entry.path().c_str(), &info) != 0) continue;  // dangling link, gone, no permission
        if (S_ISDIR(info.st_mode)) {
            // A link to a directory is neither entered nor sized: it may lead anywhere.
            if (!entry.is_symlink(error)) sum_files(entry.path(), total);
            continue;
        }
        // This is the file's length, not the disk blocks it takes, and a file with two hard links
        // in the tree counts twice.
        total += static_cast<std::uintmax_t>(info.st_size);
    }
}

}  // namespace

std::uintmax_t tree_size(const std::string& directory) {
    std::uintmax_t total = 0;
    sum_files(directory, total);
    return total;
}

void _run_config_command(const argparse::Namespace& args) {
    // An absent subcommand compares unequal to "set" as well, so a bare `zembrel config` also ends
    // with the usage line.
    if (args.optional_text("config_command") != "set") {
        operator_logger().error("Usage: zembrel config set <key> <value>");
        throw ExitRequest{1};
    }
    const std::string& key = args.text("key");
    const std::string& value = args.text("value");
    // Only InvalidValue becomes a logged refusal; other exceptions pass through to the caller.
    try {
        config::set_config_value(key, value);
    } catch (const InvalidValue& error) {
        operator_logger().error(error.what());
        throw ExitRequest{1};
    }
    operator_logger().info("Set " + key + " = " + value);
}

void _print_reset_summary(const config::ResetPlan& plan, std::ostream& out) {
    out << "Templates removed: ";
    if (plan.removed_templates.empty()) out << "(none)";
    // The separator goes before each name but the first: two names print as "a, b", and an empty
    // list leaves just the "(none)" above.
    for (std::size_t i = 0; i < plan.removed_templates.size(); ++i) out << (i ? ", " : "") << plan.removed_templates[i];
    out << "\n";
    if (plan.role_changes.empty()) {
        out << "Role commands changed: (none)\n";
        return;
    }
    out << "Role commands changed:\n";
    for (const config::RoleChange& change : plan.role_changes) {
        out << "  " << change.role << ": " << change.old_command << " -> " << change.new_command << "\n";
    }
}

void _run_reset_command(const argparse::Namespace& args, Console& console) {
    config::ResetPlan plan;
    try {
        plan = config::compute_reset();
    } catch (const InvalidValue& error) {
        operator_logger().error(error.what());
        throw ExitRequest{1};
    }
    std::ostream& out = console.out();
    const std::string path = config::user_templates_path();
    // Tested before the dry run and the backup, so a file that is already up to date is not backed
    // up and gets the same message in both modes.
    if (!plan.changed) {
        out << path << " already matches a fresh install. Nothing to do.\n";
        return;
    }
    if (args.flag("dry_run")) {
        _print_reset_summary(plan, out);
        out << "(--dry-run: nothing written)\n";
        return;
    }
    // The backup is made before the question, whose text refers to it, so it remains even when the
    // answer is no. When no backup was made, nothing is printed for it.
    if (const std::optional<std::string> backup = config::backup_templates_toml()) out << "Backed up to " << *backup << "\n";
    _print_reset_summary(plan, out);
    if (!args.flag("yes")) {
        // Without a terminal there is nobody to ask, so the command refuses instead of assuming an
        // answer. The flush puts the buffered summary out before the error, which takes another
        // way through the logger.
        if (!console.stdin_is_terminal()) {
            out.flush();
            operator_logger().error("This deletes any hand-written templates and per-role overrides in " + path +
                           ". Re-run with --yes to apply non-interactively, or --dry-run to preview without asking.");
            throw ExitRequest{1};
        }
        const std::optional<std::string> answer = console.read_line(
            "This rewrites " + path + ", deleting anything not shown above (the backup above is untouched). Proceed? [y/N] ");
        if (!is_yes(answer)) {
            out << "Aborted - templates.toml left unchanged.\n";
            return;
        }
    }
    // The plan shown in the summary is the one applied; it is not computed anew after the
    // question.
    config::apply_reset(plan);
    out << "Wrote " << path << "\n";
}

void _run_gc_command(const argparse::Namespace& args, Console& console) {
    std::ostream& out = console.out();
    // Comes first because the function returns early when there are no orphans, and the temporary
    // files must be dealt with in that case too.
    collect_leftover_temporary_files(args.flag("dry_run"), out);
    const std::vector<state::Orphan> orphans = state::find_orphaned_project_dirs();
    if (orphans.empty()) {
        out << "No orphaned project state directories found. Nothing to do.\n";
        return;
    }
    std::uintmax_t total = 0;
    // Sizes have to be taken while the directories still exist; the dry run needs them as well.
    for (const state::Orphan& orphan : orphans) total += tree_size(orphan.directory);
    // Kilobytes of 1024 bytes without decimals: 3072 bytes print as "3 KB", 300 bytes as "0 KB".
    out << orphans.size() << " orphaned project " << directories(orphans.size()) << " ("
        << pyfmt::fixed(static_cast<double>(total) / 1024.0, 0) << " KB):\n";
    for (const state::Orphan& orphan : orphans) out << "  [" << orphan.reason << "] " << orphan.directory << "\n";
    if (args.flag("dry_run")) {
        out << "(--dry-run: nothing removed)\n";
        return;
    }
    if (!args.flag("yes")) {
        if (!console.stdin_is_terminal()) {
            out.flush();
            operator_logger().error(
                "This permanently deletes the directories listed above. Re-run with --yes to apply non-interactively, "
                "or --dry-run to preview without asking.");
            throw ExitRequest{1};
        }
        const std::optional<std::string> answer = console.read_line("Permanently delete " + std::to_string(orphans.size()) +
                                                                    " " + directories(orphans.size()) +
                                                                    " listed above? [y/N] ");
        if (!is_yes(answer)) {
            out << "Aborted - nothing removed.\n";
            return;
        }
    }
    std::size_t removed = 0;
    std::size_t failed = 0;
    // One failure does not stop the rest. With 3 orphans and 1 failure the report is "Removed 2
    // directories, 1 failed", and the command still returns normally.
    for (const state::Orphan& orphan : orphans) {
        if (state::remove_project_dir(orphan.directory)) {
            ++removed;
        } else {
            ++failed;
            operator_logger().warning("Could not remove " + orphan.directory);
        }
    }
    out << "Removed " << removed << " " << directories(removed);
    if (failed > 0) out << ", " << failed << " failed";
    out << "\n";
}

void _run_deferrals_command(const argparse::Namespace& args, Console& console) {
    // The tilde is expanded before the path is made absolute; in the other order "~/app" would end
    // up below the current directory.
    const std::string root = paths::abspath(paths::expanduser(args.text("root")));
    // The report quotes what the roles recorded: their control characters stay out of the terminal.
    console.out() << terminal_text::paste_safe(state::deferrals::audit(root, args.optional_text("slug"))) << "\n";
}

}  // namespace zembrel::cli
