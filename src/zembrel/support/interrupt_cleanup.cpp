#include "zembrel/support/interrupt_cleanup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/process.hpp"

extern char** environ;

namespace zembrel::interrupt_cleanup {

namespace {

constexpr std::array<int, 3> SIGNALS{SIGINT, SIGTERM, SIGHUP};

// Everything the handler touches, made before it can run: no allocation happens in the handler.
struct Prepared {
    std::string program;
    std::vector<std::string> words;
    std::vector<char*> argv;
    std::array<struct sigaction, SIGNALS.size()> saved{};
    std::array<bool, SIGNALS.size()> installed{};
};

std::atomic<const Prepared*> g_prepared{nullptr};

double now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void nap() {
    const timespec ten_ms{0, 10'000'000};
    ::nanosleep(&ten_ms, nullptr);
}

pid_t fork_in_handler() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // fork() runs the atfork handlers and takes malloc's locks, which the interrupted code may
    // hold; _Fork() does neither and is async-signal-safe.
    return ::_Fork();
#else
    return ::fork();
#endif
}

// Reaps the children of the process as they end, until none is left or the time is up.
void wait_for_children(double seconds) {
    const double deadline = now() + seconds;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, WNOHANG);
        if (done > 0) continue;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return;  // ECHILD: nothing left to wait for
        if (now() >= deadline) return;
        nap();
    }
}

void run_prepared(const Prepared& prepared) {
    const pid_t pid = fork_in_handler();
    if (pid < 0) return;
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execve(prepared.program.c_str(), prepared.argv.data(), environ);
        ::_exit(127);
    }
    const double deadline = now() + COMMAND_WAIT_SECONDS;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return;
        if (now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        nap();
    }
}

extern "C" void on_interrupt(int sig) {
    if (const Prepared* prepared = g_prepared.exchange(nullptr)) {
        wait_for_children(CHILD_WAIT_SECONDS);
        run_prepared(*prepared);
    }
    // End the process by the signal itself, as it would have ended without us.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
}

// The one Prepared of the live Guard; owned here so that the handler never sees it freed.
Prepared*& live() {
    static Prepared* instance = nullptr;
    return instance;
}

}  // namespace

Guard::Guard(const std::vector<std::string>& argv) {
    if (argv.empty()) throw InvalidValue("an interrupt cleanup needs a command");
    if (live() != nullptr) throw InvalidValue("an interrupt cleanup is armed already");
    auto prepared = std::make_unique<Prepared>();
    const std::optional<std::string> program = process::which(argv[0]);
    if (!program) throw_os_error("posix_spawn", argv[0], ENOENT);
    prepared->program = *program;
    prepared->words = argv;
    for (std::string& word : prepared->words) prepared->argv.push_back(word.data());
    prepared->argv.push_back(nullptr);

    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int sig : SIGNALS) sigaddset(&action.sa_mask, sig);
    g_prepared.store(prepared.get());
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        ::sigaction(SIGNALS[i], nullptr, &prepared->saved[i]);
        // An interrupt the process was told to ignore (nohup, a background job) stays ignored.
        if (prepared->saved[i].sa_handler == SIG_IGN) continue;
        ::sigaction(SIGNALS[i], &action, nullptr);
        prepared->installed[i] = true;
    }
    live() = prepared.release();
}

Guard::~Guard() {
    Prepared* prepared = live();
    g_prepared.store(nullptr);
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        if (prepared->installed[i]) ::sigaction(SIGNALS[i], &prepared->saved[i], nullptr);
    }
    live() = nullptr;
    delete prepared;
}

}  // namespace zembrel::interrupt_cleanup
