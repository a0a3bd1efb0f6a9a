// File primitives with the guarantees the tool's state files rely on: whole-file atomic
// replacement (with recognisable temporary files that are swept when a killed writer left them),
// backups that never overwrite one another, JSON Lines appends that never interleave and never
// glue a record to a torn one, lenient JSON Lines reading, and an exclusive lock file. Failures
// are OsError naming the call and the path (through throw_os_error).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/support/clock.hpp"

namespace zembrel::files {

// The modification time a stat result records: seconds since the epoch with their fraction, and
// whole nanoseconds (macOS names the field st_mtimespec, elsewhere it is st_mtim).
double modified_seconds(const struct stat& info);
long long modified_nanoseconds(const struct stat& info);

// Owns one file descriptor and closes it when destroyed. release() hands it on.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership; the caller closes the descriptor.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (errors of close are ignored) and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens with O_CLOEXEC added; throws OsError("open", path) on failure.
Fd open_fd(const std::string& path, int flags, mode_t mode = 0644);

// Opens `path` only when it is a regular file, or with O_CREAT when nothing is there yet. O_CLOEXEC
// and O_NONBLOCK are added, so a fifo at the path never blocks the open (on a regular file
// O_NONBLOCK changes nothing). What is not a regular file (a fifo, a device, a socket, a directory;
// seen through a link unless O_NOFOLLOW) is refused, before it is opened when it is there at the
// look, so opening a device never wakes it: OsError with the call "open", EISDIR for a directory
// and EINVAL otherwise, and a message naming the path and what it is. Other failures as open_fd.
Fd open_regular(const std::string& path, int flags, mode_t mode = 0644);

// Writes all of `data`, retrying short writes and EINTR. Throws OsError(call "write", path).
void write_all(int fd, std::string_view data, const std::string& path);

// The bytes of the open file `fd` from `offset` to its end, read with pread (the descriptor's own
// offset stays where it was). Throws OsError(call "read", path).
std::string read_rest(int fd, std::uint64_t offset, const std::string& path);

// The whole content of a file, or none when it does not exist (ENOENT, or ENOTDIR for a
// component that is not a directory). Any other failure (no permission, or what is not a regular
// file, refused as open_regular refuses it) throws.
std::optional<std::string> read_text(const std::string& path);

// A file the user named on the command line, read as given, to its end with blocking reads:
// a regular file, a fifo or the pipe of a shell's process substitution (/dev/fd/N), a device.
// The state the tool owns goes through read_text, which refuses what is not a regular file. None
// when nothing is there (ENOENT, or ENOTDIR for a component); a directory throws OsError
// (EISDIR, call "read") saying so; other failures as open_fd and read_rest.
std::optional<std::string> read_named_file(const std::string& path);

// Writes `content` as the whole file in place (created with `mode` when missing, else truncated
// first; what is not a regular file refused as open_regular refuses it). For files whose readers
// tolerate a torn write; everything else uses atomic_write.
void write_text(const std::string& path, std::string_view content, mode_t mode = 0644);

// True when `path` names something (symbolic links followed).
bool exists(const std::string& path);
bool is_dir(const std::string& path);
// True when `path` is a regular file (symbolic links followed); false on any error.
bool is_file(const std::string& path);

// What list_dir does with a directory it cannot list.
enum class ListErrors {
    empty,               // any failure gives no names
    raise,               // any failure raises OsError naming the call ("opendir", "readdir") and `dir`
    raise_unless_missing,  // a directory that is not there (ENOENT, ENOTDIR) gives no names; else raise
};

// The names directly in `dir` ("." and ".." left out), in listing order: callers sort where the
// order shows. The directory stream is closed on every path.
std::vector<std::string> list_dir(const std::string& dir, ListErrors on_error = ListErrors::empty);

// Removes the file at `path` (a link itself, never its target); true when one was removed, false
// when there was none. Any other failure raises OsError.
bool remove_if_exists(const std::string& path);

// mkdir -p: creates `path` and its missing ancestors with `mode`. An existing directory is fine;
// an existing non-directory throws OsError EEXIST.
void make_dirs(const std::string& path, mode_t mode = 0777);

struct AtomicWriteOptions {
    // An existing target keeps its permission bits; otherwise (or when false) `mode` is used.
    bool keep_mode = true;
    // Permission bits of a new file, applied as given (the umask does not narrow them).
    mode_t mode = 0644;
    // True: a symbolic link at the path stays and the file it points to is replaced (for the
    // user's own files that may be links into a dotfiles tree). False: the link itself is
    // replaced by the new file, so a link planted at the path never redirects the write.
    bool follow_symlink = false;
    // Creates the parent directory (and its ancestors) when missing.
    bool make_parents = true;
    // True: the content and the rename are synced to disk before the write returns. False for a
    // record that is rewritten constantly and worthless after a crash (a reader then finds the
    // old record, the new one, or an empty file, never a mix).
    bool durable = true;
};

// Refuses a write that would replace what is not a regular file: when `path` exists as a device,
// fifo, socket or directory (seen through a link when `follow_symlink`; otherwise a link at the
// path is fine, as the write replaces the link itself), OsError with the call "replace", EISDIR
// for a directory and EINVAL otherwise, and a message naming the path and what it is. Nothing at
// the path is fine. Called before anything is created beside the target (a temporary file, a
// lock), so a refused write leaves no trace.
void check_replaceable(const std::string& path, bool follow_symlink);

// How old a temporary file of ours must be before a later writer takes it for a killed writer's
// leftover and removes it. A live writer publishes within milliseconds.
inline constexpr double STALE_TEMP_SECONDS = 60.0;

// The temporary sibling's name for a target named `name`: ".<name>.zembrel-<8 random>.tmp".
std::string temp_name(std::string_view name, std::string_view random_part);
// True when `file_name` is a temporary file name of ours (for any target, or for `target_name`
// when given).
bool is_temp_name(std::string_view file_name, std::optional<std::string_view> target_name = std::nullopt);

// Removes the temporary files of `target_name` in `dir` (our naming only, regular files only)
// whose modification time is more than STALE_TEMP_SECONDS before `now_epoch`, and, whatever their
// age, those a killed writer left: content in them and no live AtomicFile holding their lock.
// Returns how many were removed; errors are ignored (a sweep never stops a write).
int sweep_stale_temps(const std::string& dir, std::string_view target_name, double now_epoch);

// Every temporary file of ours below `root` (symbolic links never followed) older than
// STALE_TEMP_SECONDS at `now_epoch`, in path order. Unreadable directories are skipped.
std::vector<std::string> find_stale_temps(const std::string& root, double now_epoch);

// Writes a file's new content into a temporary sibling (temp_name) and publishes it over the
// target only on commit(): write, fsync, rename, fsync of the directory. Destroyed without
// commit() (an error, an early return), it removes the temporary file and the target stays as it
// was. The temporary file is flock()ed from its creation to the rename. A writer killed before the
// rename leaves its temporary file behind; the next sweep of the same target removes it
// (sweep_stale_temps, which every AtomicFile runs first).
class AtomicFile {
public:
    // Creates the temporary file. Throws OsError when it cannot.
    explicit AtomicFile(const std::string& path, const AtomicWriteOptions& options = {});
    AtomicFile(AtomicFile&&) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    void write(std::string_view data);
    // Publishes the written content at the target. Throws OsError (the target is then untouched).
    void commit();

    const std::string& target() const { return target_; }
    const std::string& temp_path() const { return temp_path_; }

private:
    void discard() noexcept;

    std::string target_;
    std::string temp_path_;
    Fd fd_;
    bool durable_ = true;
};

// Replaces `path` with `content` atomically (AtomicFile). On failure throws OsError and leaves the
// old file whole and no temporary file behind. A target that is not a regular file (after the
// link when `follow_symlink`) is refused first (check_replaceable).
void atomic_write(const std::string& path, std::string_view content, const AtomicWriteOptions& options = {});

struct BackupOptions {
    // The backup's file name before the time stamp; default "<name>.bak-".
    std::optional<std::string> name_prefix{};
};

// Copies `path` to a sibling "<name>.bak-%Y%m%d-%H%M%S" (local time of `now_epoch`) keeping the
// file's permission bits, and returns the backup's path; none when `path` does not exist. An
// earlier backup is never overwritten: a name already taken gets "-1", "-2", ... appended.
// Throws OsError when reading or writing fails (a half-written backup is removed).
std::optional<std::string> backup_file(const std::string& path, double now_epoch, const BackupOptions& options = {});

// Appends one JSON Lines record: `line` plus a LF when it lacks one, in a single write(2) on an
// O_APPEND descriptor, so concurrent appenders never interleave. When the file does not end in a
// LF (a writer was killed in the middle of its record), the record starts with one, in the same
// write, so only the torn record is lost and never the one after it. Creates the file with `mode`
// when missing; the directory must exist. A symbolic link at the path is refused (ELOOP), never
// appended through, and so is what is not a regular file (open_regular): a record written into a
// fifo or a device would be lost with no word. Throws OsError.
void append_line(const std::string& path, std::string_view line, mode_t mode = 0644);

// The records of a JSON Lines file that are valid UTF-8 and valid JSON, in order; every other
// line (blank, truncated, garbage) is skipped. LF, CR LF and a lone CR end a line (a CR cannot
// occur inside a JSON line). A missing file gives an empty list.
std::vector<nlohmann::ordered_json> read_jsonl(const std::string& path);

// The lines of a file read as a stream, a block at a time, so a ledger of any length costs a
// block of memory (and the longest line). LF, CR LF and a lone CR end a line, as in read_jsonl;
// a last line without its end counts; empty lines are handed out too. A file that cannot be
// opened reads as no lines; what is not a regular file is never read (a fifo would block) and, as
// a read error, gives no lines and sets failed().
class LineReader {
public:
    explicit LineReader(const std::string& path);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line (valid until the next call); false after the last one.
    bool next(std::string_view& line);
    // True when the file was opened and then could not be read to its end, or is not a regular file.
    bool failed() const { return failed_; }

private:
    bool fill();

    Fd fd_;
    std::string block_;
    std::string_view data_{};  // the part of block_ not handed out yet
    const char* next_cr_ = nullptr;  // the first CR in data_ or the block's end; none before a look
    std::string partial_{};    // a line begun in an earlier block
    std::string line_{};       // a line put together from blocks, as handed out
    bool at_end_ = false;
    bool failed_ = false;
};

struct LockOptions {
    // How long to wait for another holder; 0 tries once, none waits as long as it takes.
    std::optional<double> timeout{};
    double poll_interval = 0.05;
    clock::Clock* clock = nullptr;  // defaults to clock::real()
};

// An exclusive flock(2) on a lock file, held while the object lives. The lock file is created
// (owner-only, empty) when missing and left in place afterwards; a symbolic link at its path is
// refused (OsError ELOOP) rather than followed.
class FileLock {
public:
    // Takes the lock; none when another holder kept it past the time-out. Throws OsError when
    // the lock file cannot be opened.
    static std::optional<FileLock> acquire(const std::string& path, const LockOptions& options = {});
    // The same lock taken on an existing directory itself, for files that must not get a lock
    // file beside them. Throws OsError when the directory cannot be opened.
    static std::optional<FileLock> acquire_directory(const std::string& path, const LockOptions& options = {});

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    ~FileLock() = default;
    // Lets go of the lock before the object dies.
    void release() { fd_.reset(); }
    bool held() const { return static_cast<bool>(fd_); }

private:
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
    static std::optional<FileLock> lock(Fd fd, const std::string& path, const LockOptions& options);
    Fd fd_;
};

}  // namespace zembrel::files
