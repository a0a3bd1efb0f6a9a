// The process entry: picks the command by its dispatch token (the first argument, always passed
// explicitly by a launcher) and hands it the rest under its launcher's program name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zembrel::cli::dispatch {

// One command the executable serves. `run` gets the program name followed by the arguments that
// came after the token, and returns the process's exit status. A command without a grammar of its
// own has an `about` text: its launcher answers -h/--help with its usage and that text before
// `run` is called, and, when it `refuses_options`, ends any other option with a usage error
// (status 2). The hooks do not: see the table.
struct Command {
    std::string_view token;
    std::string_view program;
    int (*run)(const std::vector<std::string>& argv);
    std::string_view about = {};
    bool refuses_options = true;
};

// The commands in their fixed order; the main command comes first.
const std::vector<Command>& commands();

// The dispatch token of the launcher a process was started as, so that the launchers can be links
// to the executable itself and a hook starts one program, not two: argv0's file name when it is a
// launcher name ("zembrel", or "zembrel-" and a token), else the first such name along the chain
// of links that argv0 (a path, or a bare name found on PATH) leads through. Null when argv0 or that
// chain names the executable itself ("zembrel-exec") first: the token then comes as the first
// argument. Any other name (a renamed copy) is the main command's.
const char* launcher_token(const char* argv0);

// Runs the command named by argv[1] with argv[2..]. Returns the exit status; a command may end
// the process early by throwing ExitRequest, which only the caller of this function catches. A
// missing or unknown token writes its error line and returns 1; nothing is done before the
// token is known.
int main(int argc, char** argv);

}  // namespace zembrel::cli::dispatch
