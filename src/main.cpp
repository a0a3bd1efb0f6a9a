// The executable's entry: everything else lives in zembrel_core.
#include <exception>
#include <iostream>

#include "zembrel/cli/dispatch.hpp"
#include "zembrel/platform/self_invocation.hpp"
#include "zembrel/support/errors.hpp"

int main(int argc, char** argv) {
    // Only noted here; resolved when a command first needs it, so a hook pays nothing for it.
    zembrel::platform::self_invocation::record_start(argc > 0 ? argv[0] : nullptr);
    try {
        return zembrel::cli::dispatch::main(argc, argv);
    } catch (const zembrel::ExitRequest& request) {
        return request.status;
    } catch (const std::exception& error) {
        // An error no command handled: its text, and the status of a failed run.
        std::cerr << error.what() << '\n';
        return 1;
    }
}
