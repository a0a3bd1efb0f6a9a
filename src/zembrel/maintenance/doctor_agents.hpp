// The doctor's agent checks: at least one coding-agent program installed and an installed default
// agent recorded in config.toml (recorded on the user's behalf when it can be decided, asked for
// when several are installed and a person is at the terminal), what the default agent lacks, and
// for every agent the workspaces may run the Codex hook-trust step and the comparison of the
// built-in tier models with the agent's catalogue. Also the template pin check the doctor and
// the build share. Logs on "zembrel.environment".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/agents/registry.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/maintenance/questions.hpp"

namespace zembrel::maintenance::environment {

struct AgentCheckOptions {
    bool assume_yes = false;  // ask nothing: the first installed agent in priority order wins
    Questions questions{};
    // The adapter's answer on its hook trust; CodexAgent::hooks_trusted when empty.
    std::function<bool(const agents::Agent&)> hooks_trusted{};
};

// True when, at the end, an installed default agent is recorded. False, after its ERROR line and
// with nothing written, when no agent is installed, config.toml is not valid TOML, or the recorded
// default is not installed.
bool run_agent_doctor_check(const AgentCheckOptions& options = {});

// Prints the numbered menu of `installed` and reads the choice: an empty answer is the first
// agent, a number from 1 to the count that agent; anything else, the end of input or an
// interrupt give none.
std::optional<std::string> _prompt_agent_choice(const std::vector<std::string>& installed, const Questions& questions);

// One INFO line, indented by two blanks, per thing the agent lacks.
void _print_agent_degradations(std::string_view agent_name);

// The run's agent (load_agent()) and every agent a template pins a pane to, in priority order.
std::vector<std::string> _agents_in_play();

// For Codex only: reports the trust of the tool's hooks and, when it is missing and a person is
// at the terminal (and not `assume_yes`), runs `codex` on this terminal so they can grant it.
void run_codex_hook_trust_check(std::string_view agent_name, const AgentCheckOptions& options = {});

// Warns for each built-in tier whose model is missing from the agent's model catalogue.
void check_agent_model_catalogue(std::string_view agent_name);
void check_agent_model_catalogue(const agents::Agent& agent);

struct PinCheckOptions {
    std::optional<std::string> only_template{};  // none: every template
    // What the templates are built with (a build passes its own); none: load_agent().
    config::TemplateChoices choices{};
};

// True when no template pins a pane to an agent that is not installed and no worker role of a
// hub template runs an agent without a headless mode. Logs one ERROR line per problem and looks
// at every pane. Each pane is judged by the agent the build would start in it: its template's
// agent for it (claude in every built-in pane), else the run's; one other than the run's counts as
// a pin.
bool check_template_agent_pins(const PinCheckOptions& options = {});

// True when `agent`, the agent a run was told to start in its unpinned panes, is installed; else
// logs one ERROR line naming the installed agents, as the pin check does for a pin.
bool check_chosen_agent_installed(std::string_view agent);

}  // namespace zembrel::maintenance::environment
