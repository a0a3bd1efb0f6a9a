// An agent adapter for tests of code that drives agents through the Agent interface (pane
// procedures, backends): every fact a pane procedure reads is a field to set. The screen counts as
// busy when it holds "esc to interrupt", as for the Claude Code adapter.
//
//   ScriptedAgent agent;                   // interrupt key "escape", settle 0.3 s
//   agent.exit = "/exit";
//   agent.caps.turn_lifecycle = true;
#pragma once

#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/agents/base.hpp"

namespace zembrel::testing {

class ScriptedAgent : public agents::Agent {
public:
    std::string agent_name = "scripted";
    agents::AgentCapabilities caps{.persona_injection = "flag",
                                   .read_only_enforcement = "hook",
                                   .ready_marker = "\u276f",
                                   .submit_settle_seconds = 0.3};
    std::optional<std::string> key = "escape";
    std::optional<std::string> exit{};
    // Retune line -> the pattern whose new appearance confirms it.
    std::map<std::string, std::string> confirmations{};
    std::vector<std::string> retune{};

    std::string_view name() const override { return agent_name; }
    const agents::AgentCapabilities& capabilities() const override { return caps; }
    bool is_installed() const override { return true; }
    // "<base> [role=<role>] [prompt=<file>] [ro] [instance=..] [root=..] [tools=a,b] [isolate]
    // [autocompact=..]", so a test sees every option that reached the adapter.
    std::string launch_command(std::string_view role, std::string_view base_command,
                               const agents::LaunchOptions& options) const override {
        std::string line = std::string(base_command) + " role=" + std::string(role);
        if (options.prompt_file) line += " prompt=" + *options.prompt_file;
        if (options.read_only) line += " ro";
        if (!options.instance.empty()) line += " instance=" + options.instance;
        if (options.root) line += " root=" + *options.root;
        if (options.tools) {
            line += " tools=";
            for (std::size_t i = 0; i < options.tools->size(); ++i) line += (i ? "," : "") + (*options.tools)[i];
        }
        if (options.isolate) line += " isolate";
        if (options.autocompact) line += " autocompact=" + *options.autocompact;
        return line;
    }
    std::string prompt_prefix(std::string_view role, const std::optional<std::string>& prompt_file) const override {
        return "/" + std::string(role) + (prompt_file ? " from " + *prompt_file : std::string()) + " ";
    }
    std::set<std::string> write_tools() const override { return {}; }
    std::string write_path(const agents::Json&) const override { return ""; }
    std::vector<std::string> install_hooks() const override { return {}; }
    std::vector<std::string> uninstall_hooks() const override { return {}; }
    int emit_denial(std::string_view, std::ostream&, std::ostream&) const override { return 0; }

    bool is_busy(std::string_view screen) const override { return screen.find("esc to interrupt") != std::string_view::npos; }
    std::optional<std::string> interrupt_key() const override { return key; }
    std::optional<std::string> exit_text() const override { return exit; }
    std::vector<std::string> retune_text(const std::optional<std::string>&,
                                         const std::optional<std::string>&) const override {
        return retune;
    }
    std::optional<std::string> retune_confirmation(std::string_view line) const override {
        const auto it = confirmations.find(std::string(line));
        if (it == confirmations.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace zembrel::testing
