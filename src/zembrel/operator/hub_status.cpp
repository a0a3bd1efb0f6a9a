#include "zembrel/operator/hub_status.hpp"

#include "zembrel/headless/manager.hpp"
#include "zembrel/operator/hub_statusline.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"

namespace zembrel::operator_ {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("zembrel.cli");
    return instance;
}

}  // namespace

std::string _resolve_hub_root(const std::string& root) { return paths::abspath(paths::expanduser(root)); }

std::optional<std::string> _hub_instance(const argparse::Namespace& args) {
    std::optional<std::string> instance = args.optional_text("instance");
    if (instance && instance->empty()) instance.reset();
    return instance;
}

void _run_hub_command(const argparse::Namespace& args, std::ostream& out) {
    const std::optional<std::string> view = args.optional_text("hub_command");
    if (view == "status") return _run_hub_status_command(args, out);
    if (view == "statusline") return _run_hub_statusline_command(args, out);
    if (!view) {
        logger().error("Usage: zembrel hub status | peek <role> | watch | statusline");
        throw ExitRequest{1};
    }
    // A view this build does not have yet.
    logger().error("zembrel hub " + *view + " is not available in this build yet");
    throw ExitRequest{1};
}

void _run_hub_status_command(const argparse::Namespace& args, std::ostream& out) {
    const std::string root = _resolve_hub_root(args.text("root"));
    const std::string instance = _hub_instance(args).value_or("");
    headless::HeadlessWorkerManager manager;
    const std::vector<std::string> roles = manager.known_roles(root, instance);
    if (roles.empty()) {
        out << "No headless workers found for this workspace yet.\n";
        return;
    }
    for (const std::string& role : roles) {
        out << manager.status_line({.root = root, .instance = instance, .role = role}) << "\n";
    }
}

}  // namespace zembrel::operator_
