// The executable's entry: everything else lives in zembrel_core.
#include <exception>
#include <iostream>
#include <vector>

#include "zembrel/cli/dispatch.hpp"
#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/support/errors.hpp"

namespace {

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
