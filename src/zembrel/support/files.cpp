#include "zembrel/support/files.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/uuid.hpp"

namespace zembrel::files {

namespace {

const timespec& modified(const struct stat& info) {
#if defined(__APPLE__)
    return info.st_mtimespec;
#else
    return info.st_mtim;
#endif
}

}  // namespace

double modified_seconds(const struct stat& info) {
    const timespec& stamp = modified(info);
    return static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) / 1e9;
}

long long modified_nanoseconds(const struct stat& info) {
    const timespec& stamp = modified(info);
    return static_cast<long long>(stamp.tv_sec) * 1000000000LL + stamp.tv_nsec;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Fd open_fd(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error("open", path);
    return Fd(fd);
}

namespace {

const char* kind_of(mode_t mode) {
    return S_ISDIR(mode)    ? "a directory"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISFIFO(mode) ? "a fifo"
           : S_ISSOCK(mode) ? "a socket"
                            : "an unusual file";
}

[[noreturn]] void refuse_special(std::string_view verb, const std::string& path, mode_t mode) {
    throw OsError(S_ISDIR(mode) ? EISDIR : EINVAL, std::string(verb), path,
                  "Refusing to " + std::string(verb) + " " + pyfmt::repr(path) + ": it is " + kind_of(mode) +
                      ", not a regular file");
}

// What open_regular does, without throwing: the descriptor; -1 with errno set when the look or
// the open failed; -2 when the path names what is not a regular file (`info` describes it).
int try_open_regular(const std::string& path, int flags, mode_t mode, struct stat& info) {
    const bool follow = (flags & O_NOFOLLOW) == 0;
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) == 0) {
        // A link here with O_NOFOLLOW: the open refuses it (ELOOP).
        if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return -2;
    } else if ((errno == ENOENT || errno == ENOTDIR) && (flags & O_CREAT) == 0) {
        return -1;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // Put there between the look and the open.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return -2;
    }
    return fd;
}

}  // namespace

Fd open_regular(const std::string& path, int flags, mode_t mode) {
    struct stat info {};
    const int fd = try_open_regular(path, flags, mode, info);
    if (fd == -2) refuse_special("open", path, info.st_mode);
    if (fd < 0) throw_os_error("open", path);
    return Fd(fd);
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error("write", path);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

namespace {

// `info` is the open file's status: the content is sized from the start, as growing a large
// ledger's text by doubling costs several times the read itself.
std::string read_all(int fd, const std::string& path, const struct stat& info) {
    std::string content;
    if (S_ISREG(info.st_mode) && info.st_size > 0) content.reserve(static_cast<size_t>(info.st_size) + 1);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error("read", path);
        }
        if (n == 0) return content;
        content.append(buffer, static_cast<size_t>(n));
    }
}

constexpr char TEMP_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::string_view TEMP_TAG = ".zembrel-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr size_t TEMP_RANDOM_LENGTH = 8;

// A short random part for temporary names; uniqueness comes from O_EXCL, not from this.
std::string random_part() {
    unsigned char bytes[TEMP_RANDOM_LENGTH];
    try {
        uuid::random_bytes(bytes, sizeof bytes);
    } catch (const OsError&) {
        // No entropy source: the pid and the clock still make clashes rare, and O_EXCL retries.
        const auto seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(std::time(nullptr));
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string part;
    for (unsigned char b : bytes) part += TEMP_ALPHABET[b % (sizeof TEMP_ALPHABET - 1)];
    return part;
}

double wall_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// True when `path` is a regular file (not followed through a link) last modified more than
// STALE_TEMP_SECONDS before `now_epoch`.
bool stale_regular_file(const std::string& path, double now_epoch) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return now_epoch - static_cast<double>(st.st_mtime) > STALE_TEMP_SECONDS;
}

// Removes the temporary file at `path` when its writer is gone: it holds content and nobody
// holds its lock (a live AtomicFile locks it before writing, and keeps the lock to the rename).
// An empty one may be a writer that has not taken its lock yet; the age rule deals with it.
bool remove_abandoned_temp(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const Fd owner(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    return ::unlink(path.c_str()) == 0;
}

// An exclusive flock on `fd`, waiting at most about two seconds; false when it was not had.
// Holders keep it for one write, so a waiter mostly yields and only then sleeps a little.
bool lock_briefly(int fd) {
    clock::Clock& clock = clock::real();
    const double deadline = clock.monotonic() + 2.0;
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (attempt < 50) {
            ::sched_yield();
            continue;
        }
        if (clock.monotonic() >= deadline) return false;
        clock.sleep(0.0001);
    }
}

// fsync of a directory makes a rename in it durable. File systems that cannot sync a directory
// answer EINVAL; that is no failure of ours.
void sync_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL && err != EROFS) throw_os_error("fsync", dir, err);
}

std::string local_stamp(double epoch) {
    const std::time_t seconds = static_cast<std::time_t>(std::floor(epoch));
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

}  // namespace

std::string temp_name(std::string_view name, std::string_view random) {
    std::string out = ".";
    out += name;
    out += TEMP_TAG;
    out += random;
    out += TEMP_SUFFIX;
    return out;
}

bool is_temp_name(std::string_view file_name, std::optional<std::string_view> target_name) {
    const size_t fixed = 1 + TEMP_TAG.size() + TEMP_RANDOM_LENGTH + TEMP_SUFFIX.size();
    if (file_name.size() <= fixed || file_name.front() != '.' || !file_name.ends_with(TEMP_SUFFIX)) return false;
    std::string_view rest = file_name.substr(1, file_name.size() - 1 - TEMP_SUFFIX.size());
    const std::string_view random = rest.substr(rest.size() - TEMP_RANDOM_LENGTH);
    if (random.find_first_not_of(std::string_view(TEMP_ALPHABET, sizeof TEMP_ALPHABET - 1)) != std::string_view::npos) {
        return false;
    }
    rest.remove_suffix(TEMP_RANDOM_LENGTH);
    if (!rest.ends_with(TEMP_TAG)) return false;
    rest.remove_suffix(TEMP_TAG.size());
    return !target_name || rest == *target_name;
}

int sweep_stale_temps(const std::string& dir, std::string_view target_name, double now_epoch) {
    int removed = 0;
    for (const std::string& name : list_dir(dir)) {
        if (!is_temp_name(name, target_name)) continue;
        const std::string path = paths::join(dir, name);
        if (stale_regular_file(path, now_epoch) ? ::unlink(path.c_str()) == 0 : remove_abandoned_temp(path)) ++removed;
    }
    return removed;
}

std::vector<std::string> find_stale_temps(const std::string& root, double now_epoch) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code error;
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const std::string name = walk->path().filename().string();
        if (!is_temp_name(name)) continue;
        const std::string path = walk->path().string();
        if (stale_regular_file(path, now_epoch)) found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string read_rest(int fd, std::uint64_t offset, const std::string& path) {
    std::string content;
    char buffer[65536];
    for (auto position = static_cast<off_t>(offset);;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, position);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os_error("read", path);
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
        position += got;
    }
}

std::optional<std::string> read_text(const std::string& path) {
    struct stat info {};
    const int fd = try_open_regular(path, O_RDONLY, 0, info);
    if (fd == -2) refuse_special("read", path, info.st_mode);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw_os_error("open", path);
    }
    const Fd owner(fd);
    return read_all(fd, path, info);
}

std::optional<std::string> read_named_file(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw_os_error("open", path);
    }
    const Fd owner(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw_os_error("fstat", path);
    if (S_ISDIR(info.st_mode)) {
        throw OsError(EISDIR, "read", path, "Cannot read " + pyfmt::repr(path) + ": it is a directory, not a file");
    }
    return read_all(fd, path, info);
}

void write_text(const std::string& path, std::string_view content, mode_t mode) {
    Fd fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    write_all(fd.get(), content, path);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> list_dir(const std::string& dir, ListErrors on_error) {
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), &::closedir);
    if (!stream) {
        const int err = errno;
        const bool missing = err == ENOENT || err == ENOTDIR;
        if (on_error == ListErrors::raise || (on_error == ListErrors::raise_unless_missing && !missing)) {
            throw_os_error("opendir", dir, err);
        }
        return {};
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0) {
        if (on_error != ListErrors::empty) throw_os_error("readdir", dir);
        return {};
    }
    return names;
}

bool remove_if_exists(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    throw_os_error("unlink", path);
}

bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void make_dirs(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return;
    int err = errno;
    if (err == ENOENT) {
        const std::string parent = paths::dirname(path);
        if (!parent.empty() && parent != path) {
            make_dirs(parent, mode);
            if (::mkdir(path.c_str(), mode) == 0) return;
            err = errno;
        }
    }
    // Another process may have made it meanwhile, or it was there all along.
    if (err == EEXIST && is_dir(path)) return;
    throw_os_error("mkdir", path, err);
}

namespace {

// Exchanges the temporary file with the existing target in one step, so the target's name always
// names a whole file. For a record that is not synced: ext4 writes a file out to disk when it is
// renamed over another (its guard for programs that replace files without syncing them), a disk
// write on every hook for a record a crash makes worthless anyway. False when the target is not
// a plain file or a link (a directory must not trade places) or the system cannot exchange; the
// caller then renames.
bool swap_into_place(const std::string& temp, const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return false;
#if defined(__linux__)
    return ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
#elif defined(__APPLE__)
    return ::renamex_np(temp.c_str(), target.c_str(), RENAME_SWAP) == 0;
#else
    return false;
#endif
}

}  // namespace

void check_replaceable(const std::string& path, bool follow_symlink) {
    struct stat st {};
    const int status = follow_symlink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    // Nothing there (or no way to look): the write itself finds out what it can do.
    if (status != 0) return;
    if (S_ISREG(st.st_mode) || (!follow_symlink && S_ISLNK(st.st_mode))) return;
    refuse_special("replace", path, st.st_mode);
}

AtomicFile::AtomicFile(const std::string& path, const AtomicWriteOptions& options) : durable_(options.durable) {
    target_ = path;
    struct stat st {};
    if (options.follow_symlink && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        target_ = paths::realpath(path);
    }
    // Before the directory, the sweep and the temporary file: a rename over a device would take
    // its place for every program on the machine (as root, even /dev/null).
    check_replaceable(target_, /*follow_symlink=*/false);
    std::string dir = paths::dirname(target_);
    if (dir.empty()) dir = ".";
    if (options.make_parents) make_dirs(dir);

    mode_t mode = options.mode;
    if (options.keep_mode && ::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;

    const std::string name = paths::basename(target_);
    // A writer killed between creating its temporary file and the rename left it behind; nobody
    // else would ever remove it.
    sweep_stale_temps(dir, name, wall_now());
    for (int attempt = 0;; ++attempt) {
        std::string candidate = paths::join(dir, temp_name(name, random_part()));
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            temp_path_ = std::move(candidate);
            fd_.reset(fd);
            // Held until the rename, before the first byte: a sweep that can take the lock of a
            // temporary file with content knows its writer is gone (the lock dies with the
            // process, SIGKILL included), however young the file.
            ::flock(fd, LOCK_EX | LOCK_NB);
            break;
        }
        if (errno != EEXIST || attempt >= 100) throw_os_error("open", candidate);
    }
    // The mode is set on the temporary file before any content is in it, so the new content is
    // never visible with wider permissions than intended.
    if (::fchmod(fd_.get(), mode) != 0) {
        const int err = errno;
        discard();
        throw_os_error("chmod", temp_path_, err);
    }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::move(other.fd_)),
      durable_(other.durable_) {
    other.temp_path_.clear();
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
    fd_.reset();
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

void AtomicFile::write(std::string_view data) {
    if (!fd_) throw_os_error("write", target_, EBADF);
    write_all(fd_.get(), data, temp_path_);
}

void AtomicFile::commit() {
    if (!fd_) throw_os_error("rename", target_, EBADF);
    if (durable_ && ::fsync(fd_.get()) != 0) throw_os_error("fsync", temp_path_);
    // The descriptor, and with it the temporary file's lock, is kept until the rename is done: a
    // sweep takes an unlocked temporary file with content for a dead writer's.
    if (!durable_ && swap_into_place(temp_path_, target_)) {
        // The old content has the temporary name now, unlocked: a sweep may take it first.
        ::unlink(temp_path_.c_str());
    } else if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        throw_os_error("rename", target_);
    }
    temp_path_.clear();
    fd_.reset();
    if (!durable_) return;
    const std::string dir = paths::dirname(target_);
    sync_dir(dir.empty() ? "." : dir);
}

void atomic_write(const std::string& path, std::string_view content, const AtomicWriteOptions& options) {
    AtomicFile file(path, options);
    file.write(content);
    file.commit();
}

std::optional<std::string> backup_file(const std::string& path, double now_epoch, const BackupOptions& options) {
    struct stat st {};
    const int source_fd = try_open_regular(path, O_RDONLY, 0, st);
    if (source_fd == -2) refuse_special("read", path, st.st_mode);
    if (source_fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw_os_error("open", path);
    }
    Fd source(source_fd);
    const std::string content = read_all(source.get(), path, st);

    const std::string prefix = options.name_prefix.value_or(paths::basename(path) + ".bak-");
    const std::string base = paths::join(paths::dirname(path), prefix + local_stamp(now_epoch));
    for (int clash = 0;; ++clash) {
        std::string candidate = clash == 0 ? base : base + "-" + std::to_string(clash);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw_os_error("open", candidate);
        }
        Fd backup(fd);
        try {
            // open() narrowed the mode by the umask; the copy keeps the original's.
            if (::fchmod(fd, st.st_mode & 0777) != 0) throw_os_error("chmod", candidate);
            write_all(fd, content, candidate);
        } catch (...) {
            ::unlink(candidate.c_str());
            throw;
        }
        return candidate;
    }
}

void append_line(const std::string& path, std::string_view line, mode_t mode) {
    // Read access only to look at the last byte; every write goes to the end (O_APPEND).
    Fd fd = open_regular(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, mode);
    std::string record;
    record.reserve(line.size() + 2);
    // A writer killed in the middle of its record left a fragment without a line feed; a record
    // appended straight after it would be glued to it and lost with it. The look at the last byte
    // and the write are one step among appenders (a flock, let go by a killed holder too), or a
    // record still being written by another appender would pass for a torn one. An appender that
    // cannot get the lock soon (a holder stopped, a file system without locks) appends anyway:
    // at worst an empty line, which readers skip.
    const bool locked = lock_briefly(fd.get());
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') record += '\n';
    }
    record += line;
    if (line.empty() || line.back() != '\n') record += '\n';
    // One write keeps the line whole against other appenders; a short write (a full disk) is
    // finished by write_all rather than leaving half a record.
    write_all(fd.get(), record, path);
    if (locked) ::flock(fd.get(), LOCK_UN);
}

std::vector<nlohmann::ordered_json> read_jsonl(const std::string& path) {
    std::vector<nlohmann::ordered_json> records;
    const std::optional<std::string> content = read_text(path);
    if (!content) return records;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        const size_t end = std::min(lf, rest.substr(0, lf).find('\r'));
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!pyfmt::valid_utf8(line)) continue;
        auto value = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!value.is_discarded()) records.push_back(std::move(value));
    }
    return records;
}

LineReader::LineReader(const std::string& path) {
    struct stat info {};
    const int fd = try_open_regular(path, O_RDONLY, 0, info);
    if (fd >= 0) fd_.reset(fd);
    at_end_ = !fd_;
    // A fifo, a device or a directory at the path: there, but never read (a fifo would block).
    failed_ = fd == -2;
}

bool LineReader::fill() {
    if (block_.empty()) block_.resize(std::size_t{1} << 16);
    while (true) {
        const ssize_t got = ::read(fd_.get(), block_.data(), block_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            failed_ = got < 0;
            at_end_ = true;
            return false;
        }
        data_ = std::string_view(block_.data(), static_cast<std::size_t>(got));
        next_cr_ = nullptr;
        return true;
    }
}

bool LineReader::next(std::string_view& line) {
    while (true) {
        if (data_.empty()) {
            if (at_end_ || !fill()) {
                // The last line, when the file does not end with its line end.
                if (failed_ || partial_.empty()) return false;
                line_ = std::move(partial_);
                partial_.clear();
                line = line_;
                return true;
            }
        }
        // The line ends at the first LF or at a CR before it. Files seldom hold a CR, so the next
        // one in the block is looked for once and remembered: most lines cost one search.
        const char* const begin = data_.data();
        const char* const stop = begin + data_.size();
        if (next_cr_ == nullptr || next_cr_ < begin) {
            const void* cr = std::memchr(begin, '\r', data_.size());
            next_cr_ = cr ? static_cast<const char*>(cr) : stop;
        }
        const void* lf = std::memchr(begin, '\n', static_cast<std::size_t>(next_cr_ - begin));
        const char* const end_at = lf ? static_cast<const char*>(lf) : next_cr_ != stop ? next_cr_ : nullptr;
        const std::size_t end = end_at ? static_cast<std::size_t>(end_at - begin) : std::string_view::npos;
        if (end == std::string_view::npos) {
            partial_.append(data_);
            data_ = {};
            continue;
        }
        if (partial_.empty()) {
            line = data_.substr(0, end);
        } else {
            partial_.append(data_.substr(0, end));
            line_ = std::move(partial_);
            partial_.clear();
            line = line_;
        }
        data_.remove_prefix(end + 1);
        return true;
    }
}

std::optional<FileLock> FileLock::acquire(const std::string& path, const LockOptions& options) {
    return lock(open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600), path, options);
}

std::optional<FileLock> FileLock::acquire_directory(const std::string& path, const LockOptions& options) {
    return lock(open_fd(path, O_RDONLY | O_DIRECTORY), path, options);
}

std::optional<FileLock> FileLock::lock(Fd fd, const std::string& path, const LockOptions& options) {
    clock::Clock& clock = options.clock ? *options.clock : clock::real();
    const double deadline = options.timeout ? clock.monotonic() + *options.timeout : 0.0;
    for (;;) {
        const int flags = options.timeout ? LOCK_EX | LOCK_NB : LOCK_EX;
        if (::flock(fd.get(), flags) == 0) return FileLock(std::move(fd));
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw_os_error("flock", path);
        if (clock.monotonic() >= deadline) return std::nullopt;
        clock.sleep(options.poll_interval);
    }
}

}  // namespace zembrel::files
