/*
 * Runs one shell command with its standard streams tied to temporary files, so that a caller's
 * loop can follow it without blocking. The constructor sets the deadline and forks, poll is called
 * until it returns true, and the exit status and output are read after that. A positive pid_
 * stands for a child not yet reaped, and poll, kill and the destructor all go by it.
 */
#include "child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace fake_agent {

namespace {

std::unique_ptr<std::FILE, int (*)(std::FILE*)> temp_file() {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) throw std::system_error(errno, std::generic_category(), "tmpfile");
    ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
    return {file, &std::fclose};
}

// The child shares the file's offset, so reading while it still runs would move the place its next
// output lands.
std::string read_all(std::FILE* file) {
    std::string text;
    if (file == nullptr) return text;
    std::rewind(file);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

}  // namespace

Child::Child(const std::string& command, const std::string& input, const std::string& cwd,
             const std::vector<std::pair<std::string, std::string>>& environment, double timeout_seconds) {
    auto in = temp_file();
    std::fwrite(input.data(), 1, input.size(), in.get());
    // The child reads the descriptor, so bytes left in the stdio buffer would not reach it.
    std::fflush(in.get());
    std::rewind(in.get());
    out_ = temp_file();
    err_ = temp_file();
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(::fileno(in.get()), 0);
        ::dup2(::fileno(out_.get()), 1);
        ::dup2(::fileno(err_.get()), 2);
        ::lseek(0, 0, SEEK_SET);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::signal(SIGPIPE, SIG_DFL);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

Child::~Child() {
    if (pid_ > 0) {
        kill();
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Child::poll() {
    if (pid_ <= 0) return true;
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
        // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        // A reaped process id may be reused, so nothing may signal it again.
        pid_ = -1;
        return true;
    }
    // Kills once; a later poll reaps the child and returns true.
    if (Clock::now() >= deadline_ && !timed_out_) {
        timed_out_ = true;
        kill();
    }
    return false;
}

void Child::kill() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
}

std::string Child::out() const { return read_all(out_.get()); }
std::string Child::err() const { return read_all(err_.get()); }

}  // namespace fake_agent
