#include "zembrel/cli.hpp"

#include <iostream>
#include <optional>

namespace zembrel::cli {

int main(const std::vector<std::string>& argv) {
    const argparse::Parser parser = build_parser();
    const argparse::Namespace options = parser.parse_args({argv.begin() + 1, argv.end()});
    // No handler is wired yet: the commands join as their subsystems land.
    return not_available(options.optional_text("command").value_or("zembrel"));
}

int not_available(std::string_view command) {
    std::cerr << "zembrel: '" << command << "' is not available in this build yet\n";
    return 1;
}

}  // namespace zembrel::cli
