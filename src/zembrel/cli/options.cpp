// The adjustments made to the parsed options between parsing and acting on them.
#include <string>

#include "zembrel/cli/command.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::cli {

void _apply_manual_override(argparse::Namespace& options) {
    if (!options.flag("auto_handoff")) options.set("think", argparse::Value(false));
}

void _apply_retired_template_alias(argparse::Namespace& options) {
    const std::string retired = options.text("template");
    for (const auto& [name, replacement] : RETIRED_TEMPLATE_ALIASES) {
        if (retired != name) continue;
        const std::string now(replacement);
        log::Logger("zembrel.cli")
            .warning("--template " + retired + " is retired and now just builds " + now + "; pass --template " + now +
                     " (or drop --template) to silence this warning.");
        options.set("template", argparse::Value(now));
        return;
    }
}

void _apply_hub_mode(argparse::Namespace& options) {
    if (options.text("template") == config::DEFAULT_TEMPLATE) options.set("template", argparse::Value(std::string("hub")));
    // --tmux wins over --cmux here: the hub road makes no mutual-exclusion check.
    const std::string inner = options.flag("tmux")   ? "tmux"
                              : options.flag("cmux") ? "cmux"
                                                     : config::load_terminal_backend();
    options.set("hub_backend", argparse::Value(inner));
}

}  // namespace zembrel::cli
