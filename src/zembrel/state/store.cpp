#include "zembrel/state/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <unordered_set>

#include "zembrel/state/paths.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::state {

namespace {

// Takes group and other access away from a directory of ours. Someone else's directory, a link
// or a failure is left as it is: tightening is a guard, not a precondition of the write. Each
// directory is looked at once per process: a hook writes several files into the same directories.
void tighten(const std::string& dir) {
    static std::unordered_set<std::string> tightened;
    if (!tightened.insert(dir).second) return;
    static const uid_t self = ::geteuid();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != self) return;
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 07700);
}

}  // namespace

void make_state_dirs(const std::string& dir) {
    files::make_dirs(dir, STATE_DIR_MODE);
    const std::string home = state_home();
    if (dir != home && !dir.starts_with(home + "/")) {
        tighten(dir);
        return;
    }
    // Directories made by earlier versions (or by hand) may be open to others; the journals,
    // launch scripts and settings below them must not be.
    tighten(home);
    for (std::size_t slash = dir.find('/', home.size() + 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        tighten(dir.substr(0, slash));
    }
    if (dir != home) tighten(dir);
}

void write_state_file(const std::string& path, std::string_view content, bool durable) {
    // Before its directory is made or tightened: a write that will be refused changes nothing.
    files::check_replaceable(path, /*follow_symlink=*/false);
    make_state_dirs(paths::dirname(path));
    files::atomic_write(path, content,
                        {.keep_mode = false,
                         .mode = STATE_FILE_MODE,
                         .follow_symlink = false,
                         .make_parents = false,
                         .durable = durable});
}

std::optional<std::string> read_state_file(const std::string& path) {
    try {
        const files::Fd fd = files::open_regular(path, O_RDONLY | O_NOFOLLOW);
        return files::read_rest(fd.get(), 0, path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void append_state_record(const std::string& path, std::string_view lines) {
    make_state_dirs(paths::dirname(path));
    files::append_line(path, lines, STATE_FILE_MODE);
}

}  // namespace zembrel::state
