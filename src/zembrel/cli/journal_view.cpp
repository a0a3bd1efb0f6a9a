/*
 * Resolves the root and the optional instance to one session opened for viewing, then reads its
 * journal and prints the rendered text; an absent --instance reaches the resolver as null, not as
 * an empty name.
 */
#include "zembrel/cli/journal_view.hpp"

#include "zembrel/operator/target.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::cli {

void _run_journal_command(const argparse::Namespace& args, Console& console) {
    const std::string root = paths::abspath(paths::expanduser(args.text("root")));
    const state::Instance instance = operator_::target_session(root, args.optional_text("instance"), operator_::Use::view);
    const auto entries = state::journal::read_journal(root, instance);
    console.out() << state::journal::render_journal(entries) << "\n";
}

}  // namespace zembrel::cli
