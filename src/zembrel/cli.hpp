// The main command ("zembrel" token): its command-line grammar and its entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zembrel/support/argparse.hpp"

namespace zembrel::cli {

// The main command's whole grammar: the top-level options and every subcommand, with their help
// texts. Built afresh on each run, as its defaults read the current directory and the
// environment (ZEMBREL_ORIGIN_ROOT, ZEMBREL_INSTANCE). Throws when the current directory cannot
// be read.
argparse::Parser build_parser();

// The main command's entry: `argv` is the program name followed by its arguments. Parses them
// (help and usage errors end with ExitRequest) and runs the chosen command; returns the status.
int main(const std::vector<std::string>& argv);

// What a command of a subsystem this build does not have yet does: says so on standard error
// and returns status 1.
int not_available(std::string_view command);

}  // namespace zembrel::cli
