#include "zembrel/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

extern char** environ;

namespace zembrel::process {

namespace {

using files::Fd;
using Steady = std::chrono::steady_clock;

// Python's os.defpath: what a missing PATH means.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// The child's environment as "NAME=value" texts, and the PATH it holds.
struct ChildEnv {
    std::vector<std::string> entries;
    std::optional<std::string> path;
};

ChildEnv build_env(const EnvChanges& changes) {
    std::set<std::string> dropped(changes.unset.begin(), changes.unset.end());
    for (const auto& [name, value] : changes.set) dropped.insert(name);
    ChildEnv env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (dropped.count(name)) continue;
        env.entries.emplace_back(text);
        if (name == "PATH") env.path = std::string(text.substr(5));
    }
    for (const auto& [name, value] : changes.set) {
        env.entries.push_back(name + "=" + value);
        if (name == "PATH") env.path = value;
    }
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Searches `search_path` for `name` the way exec does. Returns none when nothing matches;
// `denied` tells whether something of that name was there but not executable.
std::optional<std::string> search(const std::string& name, const std::string& search_path, bool* denied = nullptr) {
    size_t start = 0;
    while (start <= search_path.size()) {
        size_t colon = search_path.find(':', start);
        if (colon == std::string::npos) colon = search_path.size();
        const std::string dir = search_path.substr(start, colon - start);
        start = colon + 1;
        // An empty entry means the current directory, as it does for exec.
        const std::string candidate = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
        if (executable_file(candidate)) return candidate;
        if (denied && ::access(candidate.c_str(), F_OK) == 0) *denied = true;
    }
    return std::nullopt;
}

// The file to exec for argv[0] in an environment with `path`; throws like a failed exec.
std::string resolve_program(const std::string& name, const std::optional<std::string>& path) {
    if (name.find('/') != std::string::npos) return name;
    bool denied = false;
    if (auto found = search(name, path.value_or(kDefaultPath), &denied)) return *found;
    throw_os_error("posix_spawn", name, denied ? EACCES : ENOENT);
}

void check_cwd(const std::optional<std::string>& cwd) {
    if (!cwd) return;
    struct stat st {};
    if (::stat(cwd->c_str(), &st) != 0) throw_os_error("chdir", *cwd);
    if (!S_ISDIR(st.st_mode)) throw_os_error("chdir", *cwd, ENOTDIR);
}

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe() {
    int fds[2];
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error("pipe", "");
#else
    // No pipe2 on macOS: close-on-exec is set right after. The gap only matters to a thread
    // that spawns meanwhile, and the children of posix_spawn close every descriptor above 2
    // anyway.
    if (::pipe(fds) != 0) throw_os_error("pipe", "");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    return {Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int status_to_returncode(int status) {
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Owns a started child: unless reaped on purpose, the destructor kills and reaps it, so an
// exception between spawn and wait never leaves a running child or a zombie behind.
class Child {
public:
    Child(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {
#ifdef SYS_pidfd_open
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) pidfd_.reset(fd);
#endif
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) kill_and_reap();
    }

    // Waits for the child until `deadline` (none: for ever). Returns its wait status, or none
    // when the deadline passed first.
    std::optional<int> wait_until(const std::optional<Steady::time_point>& deadline) {
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return status;
            }
            if (done < 0 && errno != EINTR) throw_os_error("waitpid", "");
            int wait_ms = remaining_ms(deadline);
            if (wait_ms == 0) return std::nullopt;
            if (pidfd_) {
                pollfd entry{pidfd_.get(), POLLIN, 0};
                ::poll(&entry, 1, wait_ms);
            } else {
                // Without pidfds (old kernels) a short nap between checks has to do.
                ::usleep(static_cast<useconds_t>(std::min(wait_ms < 0 ? 10 : wait_ms, 10) * 1000));
            }
        }
    }

    // SIGKILLs the child (its whole group when it leads one) and reaps it; returns its status.
    int kill_and_reap() {
        ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    static int remaining_ms(const std::optional<Steady::time_point>& deadline) {
        if (!deadline) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Steady::now()).count();
        if (left <= 0) return *deadline > Steady::now() ? 1 : 0;
        return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }

private:
    pid_t pid_;
    bool own_group_;
    Fd pidfd_;
};

// Writing to a pipe whose reader is gone raises SIGPIPE, which would kill us. It is blocked for
// the time of a run and any SIGPIPE it caused is consumed, so the write just fails with EPIPE.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }

private:
    sigset_t old_mask_{};
    bool was_pending_ = false;
};

// posix_spawn attributes and file actions, destroyed with the object.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
};

// Signals whose disposition a child should not inherit from us (an ignored SIGPIPE, say).
sigset_t default_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ,
                    SIGUSR1, SIGUSR2, SIGALRM}) {
        sigaddset(&set, sig);
    }
    return set;
}

// Reads what is there without blocking; returns false at end of file.
bool drain(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;  // a read error ends the stream like EOF would
    }
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw InvalidValue("cannot run an empty command");
    ChildEnv env = build_env(options.env);
    const std::string program = resolve_program(argv[0], env.path);
    check_cwd(options.cwd);
    std::optional<Steady::time_point> deadline;
    if (options.timeout) {
        deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                       std::chrono::duration<double>(std::max(0.0, *options.timeout)));
    }

    SpawnSetup setup;
    Pipe in, out, err;
    if (options.capture) {
        out = make_pipe();
        err = make_pipe();
        if (options.input) {
            in = make_pipe();
            posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
        } else {
            posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
        posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    // Every descriptor but those the file actions set up closes on exec.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());

    // Its own process group lets a time-out kill the grandchildren too. Only then: a child in a
    // background group is stopped when it touches the terminal.
    const bool own_group = options.capture && options.timeout.has_value();
    if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&setup.attr, flags);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    const sigset_t defaults = default_signals();
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    std::vector<std::string> args(argv);
    std::vector<char*> c_args = c_strings(args);
    std::vector<char*> c_env = c_strings(env.entries);

    SigpipeGuard sigpipe;
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, c_args.data(), c_env.data());
    if (rc != 0) throw_os_error("posix_spawn", argv[0], rc);
    Child child(pid, own_group);
    in.read.reset();
    out.write.reset();
    err.write.reset();

    RunResult result;
    auto finish = [&](std::optional<int> status) {
        if (!status) {
            result.timed_out = true;
            status = child.kill_and_reap();
        }
        result.returncode = status_to_returncode(*status);
        return result;
    };
    if (!options.capture) return finish(child.wait_until(deadline));

    std::string_view pending_input;
    if (options.input) {
        pending_input = *options.input;
        set_nonblocking(in.write.get());
        if (pending_input.empty()) in.write.reset();
    }
    set_nonblocking(out.read.get());
    set_nonblocking(err.read.get());

    while (out.read || err.read || in.write) {
        std::vector<pollfd> fds;
        if (out.read) fds.push_back({out.read.get(), POLLIN, 0});
        if (err.read) fds.push_back({err.read.get(), POLLIN, 0});
        if (in.write) fds.push_back({in.write.get(), POLLOUT, 0});
        const int wait_ms = Child::remaining_ms(deadline);
        if (wait_ms == 0) return finish(std::nullopt);
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_os_error("poll", "");
        }
        for (const pollfd& entry : fds) {
            if (entry.revents == 0) continue;
            if (entry.fd == out.read.get()) {
                if (!drain(entry.fd, result.out)) out.read.reset();
            } else if (entry.fd == err.read.get()) {
                if (!drain(entry.fd, result.err)) err.read.reset();
            } else if (entry.fd == in.write.get()) {
                const ssize_t n = ::write(entry.fd, pending_input.data(), std::min<size_t>(pending_input.size(), 65536));
                if (n > 0) pending_input.remove_prefix(static_cast<size_t>(n));
                // A child that stops reading (EPIPE) simply does not get the rest.
                const bool failed = n < 0 && errno != EAGAIN && errno != EINTR;
                if (failed || pending_input.empty()) in.write.reset();
            }
        }
    }
    in.write.reset();
    return finish(child.wait_until(deadline));
}

namespace {

// What the helper processes of spawn_detached tell the parent through the report pipe.
struct Report {
    int kind;  // 'P' pid of the daemon, 'E' exec failed, 'C' chdir failed, 'F' fork failed
    int value;
};

void report(int fd, int kind, int value) {
    const Report message{kind, value};
    [[maybe_unused]] const ssize_t n = ::write(fd, &message, sizeof message);
}

// Moves a descriptor to 3 or above, so that setting up 0-2 in the child cannot clobber it.
Fd above_stdio(Fd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_os_error("fcntl", "");
    return Fd(moved);
}

// Runs in the daemon between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void exec_daemon(int report_fd, int null_fd, int out_fd, const char* cwd, const char* program,
                              char* const* args, char* const* env, int max_fd) {
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) {
        report(report_fd, 'E', errno);
        ::_exit(127);
    }
    if (cwd && ::chdir(cwd) != 0) {
        report(report_fd, 'C', errno);
        ::_exit(127);
    }
    // Nothing of ours leaks into the daemon; the report pipe closes itself on exec.
#ifdef __linux__
    const bool closed = ::close_range(3, static_cast<unsigned>(report_fd - 1), 0) == 0 &&
                        ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0) == 0;
#else
    const bool closed = false;
#endif
    if (!closed) {
        for (int fd = 3; fd < max_fd; ++fd) {
            if (fd != report_fd) ::close(fd);
        }
    }
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, args, env);
    report(report_fd, 'E', errno);
    ::_exit(127);
}

}  // namespace

pid_t spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options) {
    if (argv.empty()) throw InvalidValue("cannot run an empty command");
    ChildEnv env = build_env(options.env);
    const std::string program = resolve_program(argv[0], env.path);
    std::vector<std::string> args(argv);
    std::vector<char*> c_args = c_strings(args);
    std::vector<char*> c_env = c_strings(env.entries);

    Fd null_fd = above_stdio(files::open_fd("/dev/null", O_RDWR));
    Fd log_fd;
    // Owner-only, and never through a link planted at its name nor into a fifo or a device: the log
    // holds what the child says.
    if (options.log_path) {
        log_fd = above_stdio(files::open_regular(*options.log_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600));
    }
    Pipe reports = make_pipe();
    reports.read = above_stdio(std::move(reports.read));
    reports.write = above_stdio(std::move(reports.write));
    const long open_max = sysconf(_SC_OPEN_MAX);
    const int max_fd = static_cast<int>(std::clamp(open_max, 256L, 65536L));
    const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
    const int out_fd = log_fd ? log_fd.get() : null_fd.get();

    // Fork twice: the middle process starts a new session and exits at once, so the daemon is
    // re-parented and never becomes a zombie of ours.
    const pid_t middle = ::fork();
    if (middle < 0) throw_os_error("fork", argv[0]);
    if (middle == 0) {
        ::setsid();
        const pid_t daemon = ::fork();
        if (daemon < 0) {
            report(reports.write.get(), 'F', errno);
            ::_exit(1);
        }
        if (daemon == 0) {
            exec_daemon(reports.write.get(), null_fd.get(), out_fd, cwd, program.c_str(), c_args.data(),
                        c_env.data(), max_fd);
        }
        report(reports.write.get(), 'P', daemon);
        ::_exit(0);
    }
    reports.write.reset();
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }

    // The pipe reaches end of file once the daemon has exec'd (close-on-exec) or died.
    std::string received;
    for (;;) {
        char buffer[64];
        const ssize_t n = ::read(reports.read.get(), buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    pid_t daemon = -1;
    for (size_t at = 0; at + sizeof(Report) <= received.size(); at += sizeof(Report)) {
        Report message;
        std::memcpy(&message, received.data() + at, sizeof message);
        if (message.kind == 'P') daemon = message.value;
        if (message.kind == 'E') throw_os_error("exec", argv[0], message.value);
        if (message.kind == 'C') throw_os_error("chdir", cwd ? cwd : "", message.value);
        if (message.kind == 'F') throw_os_error("fork", argv[0], message.value);
    }
    if (daemon <= 0) throw_os_error("fork", argv[0], ECHILD);
    return daemon;
}

std::optional<std::string> which(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return executable_file(name) ? std::optional<std::string>(name) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (path && *path == '\0') return std::nullopt;
    return search(name, path ? path : kDefaultPath);
}

std::string current_executable() {
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) throw_os_error("_NSGetExecutablePath", "", ENAMETOOLONG);
    path.resize(std::strlen(path.c_str()));
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) throw_os_error("realpath", path);
    return resolved;
#else
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) throw_os_error("readlink", "/proc/self/exe");
    path.resize(static_cast<std::size_t>(n));
    return path;
#endif
}

bool pid_alive(pid_t pid, bool eperm_is_alive) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM && eperm_is_alive;
}

}  // namespace zembrel::process
