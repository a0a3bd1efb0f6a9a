/*
 * Expands, joins, splits and normalises path texts and resolves symbolic links, much as Python's
 * os.path does. realpath walks the path with join_real and finishes through abspath, which relies
 * on normpath; relpath compares two abspath results, and home_dir builds on expanduser. The disk
 * is consulted just for links, the current directory and home directories; the rest is work on the
 * text. A failing readlink or getcwd throws, whereas a name that cannot be examined counts as no
 * link and an unknown home leaves the path unexpanded.
 */
#include "zembrel/support/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "zembrel/support/errors.hpp"

namespace zembrel::paths {

namespace {

#ifdef ZEMBREL_PASSWORD_FILE_ONLY
// Home directory of a password-file entry, by name or (when `name` is none) by our uid. A static
// executable cannot use the system's name-service modules (they would have to come from the very
// C library it was linked with), so it reads /etc/passwd itself; the user's own home comes from
// $HOME before any lookup.
std::optional<std::string> password_home(const std::optional<std::string>& name) {
    // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit it. A
    // file that cannot be opened counts as no entry found.
    std::FILE* file = std::fopen("/etc/passwd", "re");
    if (file == nullptr) return std::nullopt;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    std::optional<std::string> home;
    for (;;) {
        // A line longer than the buffer is read again into a larger one.
        const int err = fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles from 16 KiB up to 1 MiB; an ERANGE at that size falls through to the
        // break below and ends the search.
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || found == nullptr) break;
        if (name ? *name == entry.pw_name : entry.pw_uid == getuid()) {
            if (entry.pw_dir != nullptr) home = entry.pw_dir;
            break;
        }
    }
    std::fclose(file);
    return home;
}
#else
// Home directory of a password-database entry, by name or (when `name` is none) by our uid.
std::optional<std::string> password_home(const std::optional<std::string>& name) {
    long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, hence the fallback. The value is only a
    // starting point, as the loop doubles the buffer on ERANGE.
    std::vector<char> buffer(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int err = name ? getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found)
                             : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An unknown user is reported as err 0 with found null, so both have to be tested.
        if (err != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
        // pw_dir points into buffer, so the text is copied out before the buffer goes.
        return std::string(entry.pw_dir);
    }
}
#endif

// Splits at the last slash into (head, tail); the head loses its trailing slashes unless it is
// made of nothing else.
std::pair<std::string, std::string> split(std::string_view path) {
    // Without a slash cut is 0 and the head is empty. "a//b" gives ("a", "b"), while "//b" keeps
    // its head as "//".
    const size_t cut = path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1;
    std::string head(path.substr(0, cut));
    std::string tail(path.substr(cut));
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        head.erase(head.find_last_not_of('/') + 1);
    }
    return {head, tail};
}

bool is_symlink(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. A missing name gives false,
    // which is what lets realpath accept paths that do not exist.
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string read_link(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) throw_os_error("readlink", path);
        // readlink neither terminates the text nor reports that it was cut. A completely filled
        // buffer may therefore hold a shortened target and is tried again at twice the size.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

// Walks `rest` onto the already resolved `path`. `seen` maps each link met to its resolution
// (none while it is being resolved, which is how a loop shows). Returns false when a loop stopped
// the walk; the unresolved remainder is then kept as it is.
bool join_real(std::string& path, std::string_view rest, std::map<std::string, std::optional<std::string>>& seen) {
    // An absolute text, be it the caller's path or a link's target, starts again from the root and
    // drops what was resolved so far.
    if (isabs(rest)) {
        rest.remove_prefix(1);
        path = "/";
    }
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // An empty path stands for the current directory, whose parent can only be written as
            // "..".
            if (path.empty()) {
                path = "..";
            } else {
                // path holds no unresolved links here, so its parent can be taken from the text.
                // After a kept ".." there is nothing to strip and another is added: ".." becomes
                // "../..". The root stays "/".
                auto [head, tail] = split(path);
                path = tail == ".." ? join(head, "..", "..") : head;
            }
            continue;
        }
        std::string next = join(path, name);
        if (!is_symlink(next)) {
            path = std::move(next);
            continue;
        }
        // A link met before is not read again: its stored result is reused, or, if it is still
        // being resolved, the walk has come back to it and stops.
        if (auto known = seen.find(next); known != seen.end()) {
            if (known->second) {
                path = *known->second;
                continue;
            }
            path = join(next, rest);
            return false;
        }
        // Has to be entered before the recursion. For a link that points to itself, the inner walk
        // finds this empty entry and returns false instead of recursing without end.
        seen[next] = std::nullopt;
        // path still names the directory holding the link, which is what a relative target is
        // resolved against.
        if (!join_real(path, read_link(next), seen)) {
            path = join(path, rest);
            return false;
        }
        seen[next] = path;
    }
    return true;
}

}  // namespace

std::string expanduser(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    // end marks where the user name stops: 1 for "~/x", meaning our own home, and 5 for "~user/x",
    // where characters 1 to 4 are looked up.
    size_t end = path.find('/', 1);
    if (end == std::string_view::npos) end = path.size();
    std::optional<std::string> home;
    if (end == 1) {
        // A HOME that is set but empty still counts, so the password lookup is skipped.
        if (const char* env = std::getenv("HOME")) {
            home = env;
        } else {
            home = password_home(std::nullopt);
        }
    } else {
        home = password_home(std::string(path.substr(1, end - 1)));
    }
    if (!home) return std::string(path);
    // Trailing slashes go so that a home of "/" turns "~/x" into "/x" rather than "//x". For "~"
    // alone that leaves nothing, and the return below puts "/" back.
    const size_t last = home->find_last_not_of('/');
    home->erase(last == std::string::npos ? 0 : last + 1);
    std::string result = *home + std::string(path.substr(end));
    return result.empty() ? "/" : result;
}

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    size_t leading = 0;
    if (path.front() == '/') leading = (path.size() >= 2 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) ? 2 : 1;
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        // A ".." is kept when a relative path has nothing left to fold or already begins with kept
        // ones; otherwise it removes the part before it, and at the root it vanishes. "a/../../b"
        // becomes "../b" and "/../b" becomes "/b".
        if (part != ".." || (leading == 0 && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
            parts.push_back(part);
        } else if (!parts.empty()) {
            parts.pop_back();
        }
    }
    std::string result(leading, '/');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result += '/';
        result += parts[i];
    }
    return result.empty() ? "." : result;
}

std::string abspath(std::string_view path) {
    if (isabs(path)) return normpath(path);
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        // ERANGE means only that the buffer is too small; any other failure, such as a removed
        // current directory, is thrown.
        if (errno != ERANGE) throw_os_error("getcwd", "");
        buffer.resize(buffer.size() * 2);
    }
    return normpath(join(std::string_view(buffer.data()), path));
}

std::string realpath(std::string_view path) {
    std::string resolved;
    std::map<std::string, std::optional<std::string>> seen;
    // The result is ignored on purpose of the contract: a link loop is no error, and resolved then
    // holds the part walked so far plus the untouched remainder.
    join_real(resolved, path, seen);
    // A relative input leaves resolved relative, possibly empty or starting with "..", so abspath
    // still has to put the current directory in front and fold it.
    return abspath(resolved);
}

std::string relpath(std::string_view path, std::string_view start) {
    const auto parts_of = [](const std::string& absolute) {
        std::vector<std::string> parts;
        std::size_t from = 0;
        while (from <= absolute.size()) {
            std::size_t slash = absolute.find('/', from);
            if (slash == std::string::npos) slash = absolute.size();
            // Empty parts are skipped, so "/" yields an empty list and a leading "//" compares
            // equal to "/".
            if (slash > from) parts.push_back(absolute.substr(from, slash - from));
            from = slash + 1;
        }
        return parts;
    };
    const std::vector<std::string> target = parts_of(abspath(path));
    const std::vector<std::string> base = parts_of(abspath(start));
    std::size_t common = 0;
    while (common < target.size() && common < base.size() && target[common] == base[common]) ++common;
    std::string result;
    // From "/a/d/e" to "/a/b/c" one part is common, so two ".." climb out of d/e and b/c follows:
    // "../../b/c".
    for (std::size_t i = common; i < base.size(); ++i) result += result.empty() ? ".." : "/..";
    for (std::size_t i = common; i < target.size(); ++i) {
        if (!result.empty()) result += '/';
        result += target[i];
    }
    return result.empty() ? "." : result;
}

std::string join_all(std::initializer_list<std::string_view> parts) {
    std::string result;
    bool first = true;
    for (std::string_view part : parts) {
        if (first) {
            result = part;
            first = false;
        } else if (isabs(part)) {
            // Assigning rather than appending is what discards the earlier parts.
            result = part;
        } else if (result.empty() || result.back() == '/') {
            result += part;
        } else {
            // An empty last part still adds the slash, so "a" and "" give "a/".
            result += '/';
            result += part;
        }
    }
    return result;
}

std::string dirname(std::string_view path) { return split(path).first; }

std::string basename(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string home_dir() {
    std::string home = expanduser("~");
    // expanduser hands "~" back unchanged when it finds no home, and that is taken as the sign of
    // failure.
    if (home == "~") throw Error("Could not determine home directory.");
    return home;
}

}  // namespace zembrel::paths
