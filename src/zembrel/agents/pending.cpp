/*
 * The overrides here ignore their arguments and end in one throwing helper, so a partly built
 * adapter compiles without defining these members and fails only when one is called.
 */
#include "zembrel/agents/pending.hpp"

#include <nlohmann/json.hpp>

#include "zembrel/support/errors.hpp"

namespace zembrel::agents {

// Must throw on every path: it is declared [[noreturn]] and the non-void overrides below have no
// return statement, so coming back would be undefined behaviour.
void PendingAgent::not_available(std::string_view member) const {
    throw NotImplemented(std::string(name()) + ": " + std::string(member) + " is not available in this build yet");
}

std::string PendingAgent::launch_command(std::string_view, std::string_view, const LaunchOptions&) const {
    not_available("launch_command");
}

std::string PendingAgent::prompt_prefix(std::string_view, const std::optional<std::string>&) const {
    not_available("prompt_prefix");
}

std::string PendingAgent::write_path(const Json&) const { not_available("write_path"); }

std::vector<std::string> PendingAgent::install_hooks() const { not_available("install_hooks"); }

std::vector<std::string> PendingAgent::uninstall_hooks() const { not_available("uninstall_hooks"); }

int PendingAgent::emit_denial(std::string_view, std::ostream&, std::ostream&) const { not_available("emit_denial"); }

}  // namespace zembrel::agents
