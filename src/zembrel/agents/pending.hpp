// The base of an adapter that is only partly built: the abstract members it does not offer yet
// throw NotImplemented "<agent>: <member> is not available in this build yet".
#pragma once

#include "zembrel/agents/base.hpp"

namespace zembrel::agents {

class PendingAgent : public Agent {
public:
    std::string launch_command(std::string_view role, std::string_view base_command,
                               const LaunchOptions& options) const override;
    std::string prompt_prefix(std::string_view role, const std::optional<std::string>& prompt_file) const override;
    std::string write_path(const Json& tool_input) const override;
    std::vector<std::string> install_hooks() const override;
    std::vector<std::string> uninstall_hooks() const override;
    int emit_denial(std::string_view reason, std::ostream& out, std::ostream& err) const override;

private:
    [[noreturn]] void not_available(std::string_view member) const;
};

}  // namespace zembrel::agents
