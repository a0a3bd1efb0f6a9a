#include "zembrel/operator/hub_statusline.hpp"

#include "zembrel/mcp/statusline.hpp"
#include "zembrel/operator/hub_status.hpp"

namespace zembrel::operator_ {

void _run_hub_statusline_command(const argparse::Namespace& args, std::ostream& out) {
    const std::string block = mcp::render_hub_statusline(_resolve_hub_root(args.text("root")), _hub_instance(args));
    if (!block.empty()) out << block << "\n" << std::flush;
}

}  // namespace zembrel::operator_
