#include "zembrel/maintenance/assets_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "zembrel/agents/names.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/backends/tmux/persist.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/seed.hpp"
#include "zembrel/platform/assets.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"
#include "zembrel/tiers/prompt.hpp"

namespace zembrel::maintenance::assets_sync {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.assets_sync");
    return instance;
}

// The lock that serialises two syncs, beside the sentinels.
constexpr std::string_view LOCK_NAME = ".asset-sync.lock";
// A sentinel's name is this and the version.
constexpr std::string_view SENTINEL_PREFIX = ".asset-sync-";

std::string asset_tree(const SyncOptions& options) {
    return options.assets ? *options.assets : platform::assets::shipped_assets_dir();
}

// The names directly in `dir`, in directory listing order. A missing or unreadable directory
// raises OsError naming it.
std::vector<std::string> list_dir(const std::string& dir) { return files::list_dir(dir, files::ListErrors::raise); }

// stat(2), links followed; false when nothing usable is there.
bool stat_follow(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool lexists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The regular files (links to them included) directly in `dir`, in listing order.
std::vector<std::string> regular_files(const std::string& dir) {
    std::vector<std::string> files;
    for (const std::string& name : list_dir(dir)) {
        struct stat st {};
        if (stat_follow(paths::join(dir, name), st) && S_ISREG(st.st_mode)) files.push_back(name);
    }
    return files;
}

std::string read_whole(const std::string& path) {
    std::optional<std::string> content = files::read_text(path);
    if (!content) throw_os_error("open", path, ENOENT);
    return std::move(*content);
}

// Content only: a new file gets the default permissions, a replaced one keeps its own. The file
// is replaced whole, and a link at its name is replaced rather than written through.
void write_content(const std::string& path, std::string_view content) {
    files::atomic_write(path, content, {.keep_mode = true, .mode = 0644, .follow_symlink = false});
}

// Line ends as a text reader sees them: CR LF and a lone CR become LF.
std::string universal_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

void set_times(const std::string& path, const struct stat& source) {
#ifdef __APPLE__
    const struct timespec times[2] = {source.st_atimespec, source.st_mtimespec};
#else
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
#endif
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_os_error("utimensat", path);
}

// Copies the tree below `src` into the new directory `dest`, following links in the source.
void copy_tree_into(const std::string& src, const std::string& dest, const struct stat& src_stat, int depth) {
    // A link cycle in the source would otherwise copy forever.
    if (depth > 64) throw_os_error("copy", src, ELOOP);
    if (::mkdir(dest.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error("mkdir", dest);
    for (const std::string& name : list_dir(src)) {
        const std::string from = paths::join(src, name);
        const std::string to = paths::join(dest, name);
        struct stat st {};
        if (!stat_follow(from, st)) throw_os_error("stat", from);
        if (S_ISDIR(st.st_mode)) {
            copy_tree_into(from, to, st, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            files::write_text(to, read_whole(from), st.st_mode & 07777);
            if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw_os_error("chmod", to);
            set_times(to, st);
        }
    }
    if (::chmod(dest.c_str(), src_stat.st_mode & 07777) != 0) throw_os_error("chmod", dest);
    set_times(dest, src_stat);
}

// A sync killed while it rewrote an agent's settings file left a copy of that file (which may hold
// the user's tokens) in a temporary sibling; nothing else would ever remove it, because the next
// sync finds the hooks in place and writes nothing. Every agent's files, usable now or not: the
// killed sync may have been writing one whose program is gone since.
void sweep_hook_file_temps() {
    const double now = clock::real().wall();
    for (std::string_view name : agents::AGENT_PRIORITY) {
        for (const std::string& path : agents::get_agent(name)->hook_files()) {
            // A link is written through: the temporary file lies beside the file it points to.
            const std::string target = paths::realpath(path);
            files::sweep_stale_temps(paths::dirname(target), paths::basename(target), now);
        }
    }
}

int count_regular_files(const std::string& dir) {
    int count = 0;
    for (const std::string& name : list_dir(dir)) {
        const std::string path = paths::join(dir, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) count += count_regular_files(path);
        if (S_ISREG(st.st_mode)) ++count;
    }
    return count;
}

}  // namespace

std::string prompts_dest() { return platform::assets::prompts_dest(); }

std::string models_dest() { return paths::join(paths::home_dir(), ".ai", "models.toml"); }

std::string sync_sentinel_dir() { return paths::dirname(config::config_path()); }

std::string _sync_sentinel_path(std::string_view version) {
    return paths::join(sync_sentinel_dir(), std::string(SENTINEL_PREFIX) + std::string(version));
}

std::optional<std::vector<std::string>> _synced_agents(std::string_view version) {
    const std::string sentinel = _sync_sentinel_path(version);
    struct stat st {};
    if (::lstat(sentinel.c_str(), &st) != 0) return std::nullopt;
    // Something other than a file there cannot be rewritten either: it stands for a whole sync.
    if (!S_ISREG(st.st_mode)) {
        return std::vector<std::string>(agents::AGENT_PRIORITY.begin(), agents::AGENT_PRIORITY.end());
    }
    std::vector<std::string> names;
    for (const std::string& line : pyfmt::splitlines(files::read_text(sentinel).value_or(""))) {
        const std::string name = pyfmt::strip(line);
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

namespace {

// Whether the sentinel says this version has synced, every agent of `usable` included.
bool covers(std::string_view version, const std::vector<std::string>& usable) {
    const std::optional<std::vector<std::string>> synced = _synced_agents(version);
    if (!synced) return false;
    return std::all_of(usable.begin(), usable.end(), [&](const std::string& name) {
        return std::find(synced->begin(), synced->end(), name) != synced->end();
    });
}

}  // namespace

bool sync_if_needed(std::string_view version, const SyncOptions& options) {
    const std::vector<std::string> usable = agents::detect_usable_agents();
    if (covers(version, usable)) return false;
    const std::string sentinel = _sync_sentinel_path(version);
    const std::string dir = paths::dirname(sentinel);
    files::make_dirs(dir);
    // Taken for as long as the sync runs; a second start waits here, then finds the sentinel.
    const std::optional<files::FileLock> lock = files::FileLock::acquire(paths::join(dir, std::string(LOCK_NAME)));
    if (covers(version, usable)) return false;
    const std::vector<std::string> synced = sync_assets(options);
    std::string record;
    for (const std::string& name : synced) record += name + "\n";
    files::atomic_write(sentinel, record, {.keep_mode = false, .mode = 0644});
    return true;
}

std::vector<std::string> sync_assets(const SyncOptions& options) {
    const std::string assets = asset_tree(options);
    const std::string commands_src = paths::join(assets, "commands");

    sweep_hook_file_temps();
    const std::vector<std::string> usable = agents::detect_usable_agents();
    int commands = 0;
    std::vector<std::string> command_dirs;
    int hooks = 0;
    for (const std::string& name : usable) {
        const std::unique_ptr<agents::Agent> agent = agents::get_agent(name);
        for (const std::string& dir : agent->command_dirs()) {
            commands += _copy_all(commands_src, dir);
            command_dirs.push_back(dir);
        }
        for (const std::string& path : agent->install_hooks()) {
            ++hooks;
            logger().info(pyfmt::format("Installed hooks in %s", {path}));
        }
    }

    const int prompts = _copy_prompts(paths::join(assets, "prompts"), prompts_dest());

    const std::string manifest = models_dest();
    files::make_dirs(paths::dirname(manifest));
    write_content(manifest, read_whole(paths::join(assets, "models.toml")));

    const bool migrated = config::migrate_role_commands();
    const bool seeded_default = config::ensure_default_template_seeded();
    const bool seeded_blend = config::ensure_blend_template_seeded(usable);
    const bool seeded_preamble = config::ensure_preamble_seeded();
    std::vector<std::string> seeded_agents;
    for (const std::string& name : usable) {
        if (config::ensure_agent_seeded(name)) seeded_agents.push_back(name);
    }

    const std::string plugins_dir = backends::tmux::persist::paths().plugins_dir;
    const int plugins = _copy_tree(paths::join(assets, "tmux-plugins"), plugins_dir);
    const config::TmuxPersistence persistence = config::load_tmux_persistence();
    backends::tmux::persist::write_conf(
        {.persist = persistence.persist, .interval_minutes = persistence.interval_minutes, .command = std::nullopt});

    logger().info(pyfmt::format(
        "Synced %d command(s) across %d dir(s) (%s), %d hook file(s) touched, %d prompt(s) to %s, "
        "%d tmux-plugin file(s) to %s",
        {commands, command_dirs.size(), strings::join(command_dirs, ", "), hooks, prompts, prompts_dest(), plugins,
         plugins_dir}));
    const std::string templates = config::user_templates_path();
    if (migrated) logger().info(pyfmt::format("Migrated retired zembrel-<role> commands in %s", {templates}));
    if (seeded_default) logger().info(pyfmt::format("Seeded 'default' template in %s", {templates}));
    if (seeded_blend) logger().info(pyfmt::format("Seeded 'blend' template in %s", {templates}));
    if (seeded_preamble) logger().info(pyfmt::format("Seeded tier preamble ([roles]) in %s", {templates}));
    for (const std::string& name : seeded_agents) {
        logger().info(pyfmt::format("Seeded '[agents.%s]' in %s", {name, templates}));
    }
    return usable;
}

int main(const std::vector<std::string>&) {
    log::configure(log::Format::bare, log::Level::info, log::stream_sink(stderr));
    sync_assets();
    return 0;
}

int _copy_all(const std::string& src_dir, const std::string& dest_dir) {
    const std::vector<std::string> names = regular_files(src_dir);
    files::make_dirs(dest_dir);
    for (const std::string& name : names) {
        write_content(paths::join(dest_dir, name), read_whole(paths::join(src_dir, name)));
    }
    return static_cast<int>(names.size());
}

int _copy_prompts(const std::string& src_dir, const std::string& dest_dir) {
    const std::vector<std::string> names = regular_files(src_dir);
    files::make_dirs(dest_dir);
    for (const std::string& name : names) {
        const std::string path = paths::join(src_dir, name);
        const std::string raw = read_whole(path);
        if (!pyfmt::valid_utf8(raw)) throw InvalidValue("'" + path + "' is not valid UTF-8 text");
        write_content(paths::join(dest_dir, name), tiers::render_prompt(universal_newlines(raw)));
    }
    return static_cast<int>(names.size());
}

int _copy_tree(const std::string& src_dir, const std::string& dest_dir) {
    struct stat src_stat {};
    if (!stat_follow(src_dir, src_stat)) throw_os_error("stat", src_dir);
    if (!S_ISDIR(src_stat.st_mode)) throw_os_error("copy", src_dir, ENOTDIR);
    std::error_code error;
    std::filesystem::remove_all(dest_dir, error);
    if (error) throw OsError(error.value(), "remove", dest_dir);
    files::make_dirs(paths::dirname(dest_dir));
    copy_tree_into(src_dir, dest_dir, src_stat, 0);
    return count_regular_files(dest_dir);
}

void uninstall(const SyncOptions& options) {
    int removed = 0;
    int hooks = 0;
    for (std::string_view name : agents::AGENT_PRIORITY) {
        const std::unique_ptr<agents::Agent> agent = agents::get_agent(name);
        for (const std::string& path : agent->uninstall_hooks()) {
            ++hooks;
            logger().info(pyfmt::format("Removed hooks from %s", {path}));
        }
        for (const std::string& dir : agent->command_dirs()) removed += _remove_bundled("commands", dir, options);
    }
    removed += _remove_bundled("prompts", prompts_dest(), options);
    const std::string manifest = models_dest();
    if (lexists(manifest)) {
        files::remove_if_exists(manifest);
        ++removed;
    }
    logger().info(pyfmt::format("Removed %d bundled file(s) and %d hook file(s)", {removed, hooks}));
    logger().info(pyfmt::format("Left %s alone - delete it yourself if you want your templates gone too.",
                                {config::user_templates_path()}));
}

int _remove_bundled(std::string_view subdir, const std::string& dest_dir, const SyncOptions& options) {
    int count = 0;
    for (const std::string& name : regular_files(paths::join(asset_tree(options), std::string(subdir)))) {
        const std::string path = paths::join(dest_dir, name);
        if (!lexists(path)) continue;
        files::remove_if_exists(path);
        ++count;
    }
    return count;
}

}  // namespace zembrel::maintenance::assets_sync
