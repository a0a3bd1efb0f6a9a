/*
 * Updates the installed tool in place, or refuses with advice when npm did not install the running
 * copy. main sets up logging and calls run_update, which describes the running copy, rules out
 * clones and foreign installs, and then hands over to the npm or the pipx route. Failures meet in
 * fail, which logs the message and throws ExitRequest, so a helper that returns has succeeded. The
 * installers run on the user's own terminal, which is why the messages can point to the output
 * above.
 */
#include "zembrel/maintenance/update.hpp"

#include <cstdlib>
#include <filesystem>

#include "zembrel/maintenance/channel.hpp"
#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/support/terminal_text.hpp"

namespace zembrel::maintenance::update {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.update");
    return instance;
}

// Never returns, which lets callers go on without testing a result. The exception carries exit
// status 1 and unwinds through local objects such as TempDir.
[[noreturn]] void fail(std::string_view message) {
    logger().error(message);
    throw ExitRequest{1};
}

// A program on the tool's own terminal: streams shared, no time-out; its exit status.
int run_shared(const std::vector<std::string>& argv) {
    return process::run(argv, {.capture = false}).returncode;
}

// A new empty directory in the system's temporary location, removed with its contents when the
// update ends, however it ends.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one. mkdtemp replaces the six trailing X
        // characters in this very buffer, so it must be a writable string, and it holds the real
        // name afterwards.
        std::string pattern = paths::join(base != nullptr && *base != '\0' ? base : "/tmp", "zembrel-update-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) throw_os_error("mkdtemp", pattern);
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor, which may be running while fail's exception unwinds.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, possibly while the first object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

int main(const std::vector<std::string>&) {
    log::configure(log::Format::bare, log::Level::info, log::stream_sink(stderr));
    run_update();
    return 0;
}

Copy running_copy() {
    return {.executable = platform::self_invocation::compiled_binary_path(), .build_source = channel::build_source_dir()};
}

void run_update() { run_update(running_copy()); }

void run_update(const Copy& copy) {
    // npm would install a package this copy did not come from, beside it, and leave it as it is.
    if (!copy.executable || !channel::npm_installed(*copy.executable)) {
        // The clone test comes before the general refusal because a clone can be given exact
        // commands. An unknown executable is passed as an empty string, so the build source can
        // still identify the clone.
        if (const std::optional<std::string> clone = channel::clone_of(copy.executable.value_or(""), copy.build_source)) {
            _refuse_clone_update(*clone);
        }
        _refuse_foreign_update(copy.executable);
    }
    // Both refusals above end in fail and do not return, so only a copy that npm installed gets
    // this far.
    if (channel::installed_channel() == "npm") {
        _run_npm_update();
    } else {
        _run_pipx_update();
    }
    logger().info("zembrel is up to date.");
}

void _refuse_clone_update(const std::string& clone) {
    // A build of the same version does not sync the shipped assets again: a pull's new role
    // prompts and commands reach the agents only through the sync.
    fail(pyfmt::format("This zembrel was built from the clone in %s, which npm did not install, so there is "
                       "nothing for npm to update. Update the clone with 'git -C %s pull', then build it with "
                       "'%s --version'. Then run 'zembrel-sync-assets' to install the role prompts and commands "
                       "of the pull.",
                       {clone, shlex::quote(clone), shlex::quote(paths::join(clone, "scripts", "run"))}));
}

void _refuse_foreign_update(const std::optional<std::string>& executable) {
    fail(pyfmt::format("This zembrel (%s) was not installed by npm, so there is nothing for npm to update. Install "
                       "the new version the way you installed this one.",
                       {executable ? terminal_text::escaped(*executable) : "location unknown"}));
}

void _require(std::string_view tool, std::string_view hint) {
    // Looks on PATH only. Calling this before any work means a missing tool stops the update with
    // nothing changed.
    if (process::which(std::string(tool))) return;
    fail(pyfmt::format("'%s' is required to update zembrel. %s", {tool, hint}));
}

void _run_npm_update() {
    _require("npm", NPM_HINT);
    logger().info(pyfmt::format("Updating %s via npm...", {NPM_PACKAGE}));
    if (run_shared({"npm", "install", "-g", std::string(NPM_PACKAGE) + "@latest"}) != 0) {
        fail(pyfmt::format("'npm install -g %s@latest' failed - see output above.", {NPM_PACKAGE}));
    }
}

void _run_pipx_update() {
    _require("git", GIT_HINT);
    _require("pipx", PIPX_HINT);
    // Declared before the first step that can fail, so the directory is removed on a normal return
    // and also when fail throws.
    const TempDir clone;
    logger().info("Cloning latest zembrel into a temporary directory...");
    // git accepts an existing target directory as long as it is empty. Cloning comes before the
    // uninstall below, so a failed download leaves the installed copy alone.
    if (run_shared({"git", "clone", "--depth", "1", std::string(REPO_URL), clone.path()}) != 0) {
        fail("git clone failed - see output above.");
    }
    logger().info(pyfmt::format("Installing zembrel from %s...", {clone.path()}));
    const std::optional<std::string> python = _base_python();
    std::vector<std::string> install{"pipx", "install"};
    if (python && !python->empty()) install.insert(install.end(), {"--python", *python});
    // Its outcome does not matter: a copy that was never installed under pipx is fine.
    (void)process::run({"pipx", "uninstall", "zembrel"});
    install.push_back(clone.path());
    int status = run_shared(install);
    if (status != 0 && python && !python->empty()) {
        logger().warning(pyfmt::format(
            "Install with --python %s failed; retrying with pipx's default interpreter.", {*python}));
        status = run_shared({"pipx", "install", clone.path()});
    }
    // By now the old copy has been uninstalled, so the message has to tell the user how to get the
    // tool back.
    if (status != 0) {
        fail(pyfmt::format(
            "pipx install failed - see output above. zembrel is currently uninstalled; recover with:\n"
            "    pipx install git+%s",
            {REPO_URL}));
    }
}

std::optional<std::string> _base_python() { return std::nullopt; }

}  // namespace zembrel::maintenance::update
