#include "zembrel/cli/memory_view.hpp"

#include "zembrel/memory/listing.hpp"
#include "zembrel/memory/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/terminal_text.hpp"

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
        if (path && !path->empty()) {
            console.out() << "Recorded: " + *path + "\n";
            return;
        }
        // A fact that was not written (a full disk, say) is a failure the caller must see.
        console.out() << "Could not write to project memory.\n";
        throw ExitRequest{1};
    }
    // The facts are the roles' own words: their control characters stay out of the terminal.
    console.out() << terminal_text::paste_safe(memory::render(memory::read_all(root)));
}

}  // namespace zembrel::cli
