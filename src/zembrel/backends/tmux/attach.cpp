#include "zembrel/backends/tmux/attach.hpp"

#include "zembrel/backends/tmux/backend.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/shlex.hpp"

namespace zembrel::backends::tmux {

std::vector<std::string> attach_command(const std::string& session) {
    // -u, as for every command the tool sends the server: a client that finds no UTF-8 locale in
    // its environment (LANG=C, ssh without locale forwarding) draws the border headers' and the
    // agents' glyphs as "_" and "~".
    return {"tmux", "-L", std::string(tmux::cli::SOCKET_NAME), "-u", "attach", "-t", session};
}

std::string attach_command_line(const std::string& session) { return shlex::join(attach_command(session)); }

int attach_here(const std::string& session, bool terminal) {
    if (!terminal) {
        backend_logger().info("Attach to the workspace with: " + attach_command_line(session));
        return 0;
    }
    // On our own terminal and in our process group, with no time-out: the client runs as long
    // as the user stays attached.
    const process::RunResult result = process::run(attach_command(session), {.capture = false});
    return result.returncode < 0 ? 128 - result.returncode : result.returncode;
}

}  // namespace zembrel::backends::tmux
