#include "support/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/run_program.hpp"
#include "zembrel/agents/homes.hpp"
#include "zembrel/backends/tmux/data_home.hpp"
#include "zembrel/state/paths.hpp"

extern char** environ;

namespace zembrel::testing {

namespace {

// What the tool works out once per process from its environment, dropped whenever a sandbox
// changes that environment: otherwise one test's homes would live on into the next test run in
// the same process.
void forget_what_the_environment_decided() {
    backends::tmux::persist::forget_paths();
    agents::forget_homes();
    state::forget_active_project_state_dirs();
}

// Tear-down always uses the real tmux: a test may have put a failing stand-in on PATH.
constexpr const char* kRealTmux = "/usr/bin/tmux";
constexpr const char* kMarker = "ZEMBREL_TEST_SANDBOX";

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> dirs;
    std::stringstream in(path);
    std::string dir;
    while (std::getline(in, dir, ':')) dirs.push_back(dir);
    return dirs;
}

std::string join_path(const std::vector<std::string>& dirs) {
    std::string path;
    for (const auto& d : dirs) path += (path.empty() ? "" : ":") + d;
    return path;
}

bool is_inside(const fs::path& path, const fs::path& dir) {
    const auto rel = path.lexically_normal().lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

bool has_env_entry(pid_t pid, const std::string& entry) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string var;
    while (std::getline(in, var, '\0')) {
        if (var == entry) return true;
    }
    return false;
}

// Pids of this user's processes whose starting environment holds `entry` exactly.
std::vector<pid_t> processes_marked(const std::string& entry) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid != getpid() && has_env_entry(pid, entry)) found.push_back(pid);
    }
    return found;
}

// Fields of /proc/<pid>/stat after the command name: state first, start time at index 19.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return {};
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::vector<std::string> fields;
    std::istringstream rest(line.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

bool process_gone(pid_t pid) { return !process_running(pid); }

}  // namespace

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool process_running(pid_t pid) {
    const auto fields = stat_fields(pid);
    return !fields.empty() && fields[0] != "Z";
}

std::string process_start_time(pid_t pid) {
    const auto fields = stat_fields(pid);
    return fields.size() > 19 ? fields[19] : "";
}

namespace {

// "a regular file (mode 0644, 0 bytes, changed 2026-12-18 05:41:07 UTC)" for a failure message.
std::string describe_entry(const struct stat& info) {
    const mode_t type = info.st_mode & S_IFMT;
    const char* kind = type == S_IFREG    ? "a regular file"
                       : type == S_IFDIR  ? "a directory"
                       : type == S_IFLNK  ? "a symbolic link"
                       : type == S_IFCHR  ? "a character device"
                       : type == S_IFBLK  ? "a block device"
                       : type == S_IFIFO  ? "a fifo"
                       : type == S_IFSOCK ? "a socket"
                                          : "an entry of unknown kind";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    char changed[32] = "?";
    struct tm utc {};
    if (::gmtime_r(&info.st_ctime, &utc)) std::strftime(changed, sizeof changed, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return std::string(kind) + " (mode " + mode + ", " + std::to_string(info.st_size) + " bytes, changed " + changed +
           ")";
}

}  // namespace

std::string null_device_trouble(const fs::path& device) {
    std::string trouble;
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0) {
        trouble = device.string() + " is missing (" + std::strerror(errno) + ")";
    } else if (!S_ISCHR(info.st_mode)) {
        trouble = device.string() + " is " + describe_entry(info) + ", not a character device";
    }
    const fs::path lock = device.string() + ".lock";
    if (::lstat(lock.c_str(), &info) == 0) {
        trouble += (trouble.empty() ? "" : "; ") + lock.string() + " lies beside it: " + describe_entry(info);
    }
    return trouble;
}

std::vector<pid_t> sandbox_processes(const fs::path& root) {
    return processes_marked(std::string(kMarker) + "=" + root.string());
}

void kill_tmux_server(const fs::path& socket) {
    const RunResult server = run_program({kRealTmux, "-S", socket, "display-message", "-p", "#{pid}"}, {}, 10);
    run_program({kRealTmux, "-S", socket, "kill-server"}, {}, 10);
    if (server.status != 0) return;
    const pid_t pid = std::atoi(server.out.c_str());
    if (pid <= 0) return;
    const auto gone_within_5s = [pid] {
        for (int i = 0; i < 1000 && process_running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !process_running(pid);
    };
    if (gone_within_5s()) return;
    kill(pid, SIGKILL);
    gone_within_5s();
}

namespace {

// The name ("comm") of the process among `candidates` that holds the unix socket bound at `path`,
// as /proc/net/unix and the processes' descriptors tell; none when none of them does.
std::optional<std::string> socket_holder(const fs::path& path, const std::vector<pid_t>& candidates) {
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, bound;
        if ((fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound) && bound == path.string()) {
            inodes.insert("socket:[" + inode + "]");
        }
    }
    if (inodes.empty()) return std::nullopt;
    for (const pid_t pid : candidates) {
        const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code link_ec;
            const fs::path target = fs::read_symlink(it->path(), link_ec);
            if (link_ec || !inodes.contains(target.string())) continue;
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            return name;
        }
    }
    return std::nullopt;
}

// Ends the server on `socket` before the scan for marked processes, which then finds what its
// hooks started while it shut down. A socket that another of the sandbox's programs holds (Claude
// Code keeps sockets of its own) is not asked: a tmux client waits for a tmux answer there until
// its time-out.
void end_server_at(const fs::path& socket, const std::vector<pid_t>& sandboxed) {
    if (const std::optional<std::string> holder = socket_holder(socket, sandboxed);
        holder && !holder->starts_with("tmux")) {
        return;
    }
    kill_tmux_server(socket);
}

// The link to this process's sandbox guard (tests/guard/sandbox_guard.cpp), started with the first
// sandbox and told of every root opened and closed. It lives outside this process's tree and
// session, so neither CTest's kill of a timed-out test (the test and its children) nor a Ctrl-C
// reaches it, and it carries no sandbox's mark, so no tear-down's sweep ends it; it ends the
// sandboxes still open once this process is gone, however it ended.
class Guard {
public:
    static Guard& of_this_process() {
        static Guard guard;  // never destroyed: the link closes when the process ends
        return guard;
    }
    void opened(const fs::path& root) { say("+" + root.string() + "\n"); }
    void closed(const fs::path& root) { say("-" + root.string() + "\n"); }

private:
    Guard() {
        int link[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) fail("socketpair");
        // Everything the child needs is made before the fork: a test process may run threads.
        const std::string program = ZEMBREL_SANDBOX_GUARD;
        std::vector<std::string> args{program, std::to_string(::getpid()), process_start_time(::getpid())};
        std::vector<std::string> env;
        const std::string mark = std::string(kMarker) + "=";
        for (char** entry = environ; *entry; ++entry) {
            if (std::string_view(*entry).rfind(mark, 0) != 0) env.emplace_back(*entry);
        }
        const auto c_strings = [](std::vector<std::string>& texts) {
            std::vector<char*> pointers;
            for (std::string& text : texts) pointers.push_back(text.data());
            pointers.push_back(nullptr);
            return pointers;
        };
        const std::vector<char*> c_args = c_strings(args);
        const std::vector<char*> c_env = c_strings(env);
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) fail("/dev/null");

        // Forked twice, the middle process in a session of its own, so the guard is re-parented
        // away from this process's tree. Its output goes nowhere: CTest reads a test's output
        // until every holder of the pipe has closed it.
        const pid_t middle = ::fork();
        if (middle < 0) fail("fork");
        if (middle == 0) {
            ::setsid();
            if (::fork() != 0) ::_exit(0);
            if (::chdir("/") != 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0 ||
                ::dup2(link[0], 3) < 0) {
                ::_exit(127);
            }
            ::close_range(4, ~0U, 0);
            ::execve(c_args[0], c_args.data(), c_env.data());
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(null_fd);
        ::close(link[0]);
        fd_ = link[1];
    }

    [[noreturn]] static void fail(const std::string& what) {
        throw std::runtime_error("sandbox: cannot start the guard: " + what + ": " + std::strerror(errno));
    }

    // A guard that is gone costs no signal (and there is nothing left to tell it).
    void say(const std::string& line) const {
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
};

}  // namespace

Sandbox::Sandbox() {
    Guard& guard = Guard::of_this_process();
    char tmpl[] = "/tmp/zembrel-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("sandbox: mkdtemp: ") + std::strerror(errno));
    root_ = fs::canonical(tmpl);
    guard.opened(root_);
    null_device_at_start_ = null_device_trouble();
    for (const auto& dir : {home() / ".local/state", home() / ".local/share", home() / ".config", state_home(),
                            bin_dir(), root_ / "tmp"}) {
        fs::create_directories(dir);
    }
    // tmux refuses a socket directory that others can enter, and does not create it for -S.
    fs::create_directories(tmux_socket().parent_path());
    fs::permissions(tmux_socket().parent_path(), fs::perms::owner_all);

    saved_cwd_ = fs::current_path();
    for (char** e = environ; *e; ++e) saved_env_.emplace_back(*e);

    const char* old_path = std::getenv("PATH");
    for (const auto& entry : saved_env_) {
        const std::string name = entry.substr(0, entry.find('='));
        if (name.rfind("ZEMBREL_", 0) == 0 || name == "TMUX" || name == "TMUX_PANE") unsetenv(name.c_str());
    }
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_STATE_HOME", (home() / ".local/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (home() / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home() / ".config").c_str(), 1);
    setenv("ZEMBREL_STATE_HOME", state_home().c_str(), 1);
    setenv("TMUX_TMPDIR", tmux_tmpdir().c_str(), 1);
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    setenv("SHELL", "/bin/bash", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("ZEMBREL_FAKE_LOG", fake_log().c_str(), 1);
    setenv(kMarker, root_.c_str(), 1);
    setenv("PATH", (bin_dir().string() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str(), 1);
    forget_what_the_environment_decided();
}

Sandbox::~Sandbox() {
    kill_everything();
    // After the kill: a program that replaces /dev/null may well do it as it is ended.
    check_null_device();
    clearenv();
    for (const auto& entry : saved_env_) {
        const auto eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), eq == std::string::npos ? "" : entry.c_str() + eq + 1, 1);
    }
    forget_what_the_environment_decided();
    std::error_code ec;
    fs::current_path(saved_cwd_, ec);
    fs::remove_all(root_, ec);
    Guard::of_this_process().closed(root_);
}

std::vector<pid_t> end_sandbox_processes(const fs::path& root) {
    std::error_code ec;
    const std::vector<pid_t> sandboxed = sandbox_processes(root);
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The entry itself: a link to a socket elsewhere names another sandbox's (or the user's)
        // server, which is not this sandbox's to end.
        if (fs::is_socket(it->symlink_status(ec))) end_server_at(it->path(), sandboxed);
    }
    std::vector<pid_t> killed;
    // A process may fork while we look, so look again until nothing marked is left.
    for (int round = 0; round < 10; ++round) {
        auto strays = sandbox_processes(root);
        std::erase_if(strays, process_gone);
        if (strays.empty()) break;
        for (const pid_t pid : strays) {
            kill(pid, SIGKILL);
            killed.push_back(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
    }
    return killed;
}

void Sandbox::kill_everything() {
    std::vector<pid_t> killed = end_sandbox_processes(root_);
    // Then what the test tracked, with its process group: a pid that ended long ago may name
    // someone else's process by now, so only the very process that was tracked.
    for (const auto& [pid, started] : tracked_) {
        if (started.empty() || process_start_time(pid) != started) continue;
        if (getpgid(pid) == pid) kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        killed.push_back(pid);
    }

    // Reap our own children; wait briefly for the rest to end (init reaps those).
    for (const pid_t pid : killed) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid) continue;
        for (int i = 0; i < 2000 && !process_gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Fails the running test, naming /dev/null, when it is no longer the machine's null device, or
// the guard saw it replaced while this sandbox was open (and something has put it back since).
// Nothing is restored here: what replaced it is evidence, and the failure says how to restore.
void Sandbox::check_null_device() const {
    const std::string now = null_device_trouble();
    const std::string seen = slurp(root_ / NULL_DEVICE_REPORT);
    if (now.empty() && seen.empty()) return;
    ADD_FAILURE() << "the machine's /dev/null at this test's end: "
                  << (now.empty() ? "a character device again" : now)
                  << (null_device_at_start_.empty() ? "\n(it was the character device when the test began)"
                                                    : "\n(already so when the test began: " + null_device_at_start_ + ")")
                  << (seen.empty() ? "" : "\nthe sandbox guard saw while the test ran:\n" + seen)
                  << "\nrestore it at once, as root: rm -f /dev/null /dev/null.lock; mknod -m 666 /dev/null c 1 3";
}

void Sandbox::track(pid_t pid) { tracked_.emplace_back(pid, process_start_time(pid)); }

fs::path Sandbox::tmux_socket() const {
    return tmux_tmpdir() / ("tmux-" + std::to_string(getuid())) / "default";
}

void Sandbox::install_program(std::string_view name, const fs::path& target) {
    if (!fs::exists(target)) throw std::runtime_error("sandbox: no program at " + target.string());
    const fs::path link = bin_dir() / name;
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(target, link);
}

void Sandbox::install_fake(std::string_view name) {
    install_program(name, fs::path(ZEMBREL_FAKES_BUILD_DIR) / name);
}

void Sandbox::install_zembrel() {
    for (const auto& entry : fs::directory_iterator(ZEMBREL_BIN_DIR)) {
        const std::string name = entry.path().filename();
        if ((name == "zembrel" || name.rfind("zembrel-", 0) == 0) && entry.is_regular_file() &&
            access(entry.path().c_str(), X_OK) == 0) {
            install_program(name, entry.path());
        }
    }
}

void Sandbox::prepare_fake_workspace(std::string_view templates, const fs::path& agent_log) {
    install_zembrel();
    install_fake("claude");
    write_file("home/.bash_profile", "PATH=" + bin_dir().string() + ":$PATH\n");
    write_file("home/.config/zembrel/config.toml", "[terminal.tmux]\npersist = false\n");
    write_file("home/.config/zembrel/templates.toml", templates);
    ::setenv("FAKE_AGENT_LOG", agent_log.c_str(), 1);
    ::setenv("ZEMBREL_ISOLATE", "0", 1);
    // These workspaces show the hand-off machinery on its own: no rendered persona prompts (so
    // each prompt carries its "/<role> " prefix) and no hooks in the user's settings besides the
    // ones a test installs. The synced set-up has tests of its own.
    ::setenv("ZEMBREL_SKIP_ASSET_SYNC", "1", 1);
}

void Sandbox::hide_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> dirs = split_path(path ? path : "");
    int mirrors = 0;
    for (auto& dir : dirs) {
        const fs::path found = fs::path(dir) / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(found, ec))) continue;
        if (is_inside(dir, root_)) {
            fs::remove(found);
            continue;
        }
        fs::path mirror;
        do mirror = root_ / "path-mirror" / std::to_string(mirrors++);
        while (fs::exists(mirror));
        fs::create_directories(mirror);
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            if (entry.path().filename() != name) fs::create_symlink(entry.path(), mirror / entry.path().filename());
        }
        dir = mirror;
    }
    setenv("PATH", join_path(dirs).c_str(), 1);
}

fs::path Sandbox::write_file(const fs::path& relative, std::string_view content) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) throw std::runtime_error("sandbox: cannot write " + path.string());
    return path;
}

std::string Sandbox::read_file(const fs::path& relative) const {
    const fs::path path = root_ / relative;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("sandbox: cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

RunResult Sandbox::run_exe(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> argv{ZEMBREL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input);
}

RunResult Sandbox::tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kRealTmux, "-S", tmux_socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

std::vector<FakeCall> Sandbox::fake_calls(std::string_view program) const {
    std::vector<FakeCall> calls;
    for (const nlohmann::json& record : fake_records(program)) {
        calls.push_back({record.value("program", ""), record.value("args", std::vector<std::string>{})});
    }
    return calls;
}

std::vector<nlohmann::json> Sandbox::fake_records(std::string_view program) const {
    std::vector<nlohmann::json> records;
    std::ifstream in(fake_log());
    std::string line;
    while (std::getline(in, line)) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object()) continue;
        if (program.empty() || record.value("program", "") == program) records.push_back(std::move(record));
    }
    return records;
}

fs::path Sandbox::session_dir() const {
    std::error_code error;
    for (const auto& project_dir : fs::directory_iterator(state_home() / "projects", error)) {
        for (const auto& entry : fs::directory_iterator(project_dir.path() / "s", error)) return entry.path();
    }
    return {};
}

std::string role_pane_id(const std::string& role) {
    const RunResult listed = run_program({"tmux", "-L", "zembrel", "list-panes", "-a", "-F", "#{pane_id} #{@zb_role}"});
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > role.size() && line.substr(line.size() - role.size() - 1) == " " + role) {
            return line.substr(0, line.find(' '));
        }
    }
    return "";
}

}  // namespace zembrel::testing
