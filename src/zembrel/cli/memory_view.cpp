#include "zembrel/cli/memory_view.hpp"

#include "zembrel/memory/listing.hpp"
#include "zembrel/memory/store.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::cli {

void _run_memory_command(const argparse::Namespace& args, Console& console) {
    // Memory belongs to the project folder, not to a session: there is no instance here.
    const std::string root = paths::abspath(paths::expanduser(args.text("root")));
    const std::optional<std::string> slug = args.optional_text("forget");
    if (slug && !slug->empty()) {
        // The slug is a single file name; anything else names no fact and removes nothing.
        console.out() << (memory::forget(root, *slug) ? "Forgot '" + *slug + "'.\n" : "No fact '" + *slug + "'.\n");
        return;
    }
    const std::optional<std::string> summary = args.optional_text("record");
    if (summary && !summary->empty()) {
        const std::optional<std::string> path =
            memory::record(root, *summary, {.body = args.text("body"), .source = args.text("source")});
        console.out() << (path && !path->empty() ? "Recorded: " + *path + "\n" : "Could not write to project memory.\n");
        return;
    }
    console.out() << memory::render(memory::read_all(root));
}

}  // namespace zembrel::cli
