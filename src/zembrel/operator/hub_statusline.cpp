#include "zembrel/operator/hub_statusline.hpp"

#include "zembrel/mcp/statusline.hpp"
#include "zembrel/operator/arguments.hpp"
#include "zembrel/support/terminal_text.hpp"

namespace zembrel::operator_ {

void _run_hub_statusline_command(const argparse::Namespace& args, std::ostream& out) {
    const std::string block = mcp::render_hub_statusline(resolve_root(args.text("root")),
                                                            checked_instance(args.optional_text("instance")));
    // The lines quote what the workers wrote: no control character of theirs reaches the terminal.
    if (!block.empty()) out << terminal_text::paste_safe(block) << "\n" << std::flush;
}

}  // namespace zembrel::operator_
