// Runs the persistence hooks' entry as the launcher "zembrel-tmux-persist" would: the arguments
// after the program name, an error ending the process with status 1 and its text on standard
// error. Lets tests point a generated tmux configuration at a real hook program.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "zembrel/backends/tmux/persist.hpp"

int main(int argc, char** argv) {
    try {
        return zembrel::backends::tmux::persist::main(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
