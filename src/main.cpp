// The executable's entry: everything else lives in zembrel_core.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include "zembrel/cli/dispatch.hpp"
#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/support/argparse.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::generated {
// The main command's help as the parser lays it out for MAIN_HELP_COLUMNS columns (build time).
extern const int MAIN_HELP_COLUMNS;
extern const std::string_view MAIN_HELP;
}  // namespace zembrel::generated

namespace {

// `zembrel --help` (or -h) alone, at the width the text was laid out for: the text as it stands.
// Any other call, and any other width, goes through the parser, which gives the same text.
bool printed_main_help(const char* token, int argc, char** argv) {
    if (argc != 2 || std::strcmp(token, "zembrel") != 0) return false;
    if (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0) return false;
    if (zembrel::argparse::terminal_columns() != zembrel::generated::MAIN_HELP_COLUMNS) return false;
    std::string_view rest = zembrel::generated::MAIN_HELP;
    while (!rest.empty()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (wrote < 0 && errno == EINTR) continue;
        // A failed write says nothing, as the parser's stream does not.
        if (wrote <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// Started under a launcher's name: the launcher's token goes in front of its arguments, and the
// executable's own path is the system's to tell (argument zero is the launcher's).
int run_as_launcher(const char* token, int argc, char** argv) {
    zembrel::platform::self_invocation::record_start(nullptr);
    std::vector<char*> args{argv[0], const_cast<char*>(token)};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    return zembrel::cli::dispatch::main(static_cast<int>(args.size()) - 1, args.data());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const char* token = argc > 0 ? zembrel::cli::dispatch::launcher_token(argv[0]) : nullptr;
        if (token != nullptr && printed_main_help(token, argc, argv)) return 0;
        if (token != nullptr) return run_as_launcher(token, argc, argv);
        // Only noted here; resolved when a command first needs it, so a hook pays nothing for it.
        zembrel::platform::self_invocation::record_start(argc > 0 ? argv[0] : nullptr);
        return zembrel::cli::dispatch::main(argc, argv);
    } catch (const zembrel::ExitRequest& request) {
        return request.status;
    } catch (const std::exception& error) {
        // An error no command handled: its text, and the status of a failed run.
        std::cerr << error.what() << '\n';
        return 1;
    }
}
