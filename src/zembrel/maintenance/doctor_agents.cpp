/*
 * Settles which coding agent is the default, then checks the agents that templates may start. In
 * run_agent_doctor_check every successful path logs the default and what it lacks, then calls
 * follow_up_checks, which runs the hook-trust and model-catalogue checks for each name from
 * _agents_in_play. TemplateSurvey is the view of the templates shared by _agents_in_play and
 * check_template_agent_pins. The first asks it only about pins in user templates, the second about
 * any pane whose agent differs from the run's. Findings of the follow-up checks are only logged,
 * while the pin check and the chosen-agent check report through their return value.
 */
#include "zembrel/maintenance/doctor_agents.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "zembrel/agents/codex.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/set.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/config/toml.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"

namespace zembrel::maintenance::environment {

namespace {

const log::Logger& agents_logger() {
    static const log::Logger instance("zembrel.environment");
    return instance;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The `default` of config.toml's [agent] table; none when the file, the table or the key is
// missing. Throws InvalidValue "Invalid TOML in ..." for a file that does not parse.
std::optional<std::string> recorded_default() {
    const std::optional<toml::table> doc = config::read_toml(config::config_path());
    if (!doc) return std::nullopt;
    const toml::node* value = config::value_at(config::table_at(&*doc, {"agent"}), "default");
    if (value == nullptr) return std::nullopt;
    return config::value_str(*value);
}

// The templates of a run and which of them are the user's. A user template pins a pane when it
// gives it an agent other than the run's; the built-in templates pin nothing of the user's, though
// their panes run claude whatever the run's agent is.
struct TemplateSurvey {
    // Declared first on purpose of initialization order: members are initialized as declared, and
    // the constructor body reads this one to build the other two.
    std::string run_agent;
    config::TemplateMap templates;
    std::set<std::string, std::less<>> user_names;

    // An agent given in the choices wins, and config::load_agent is called only when there is
    // none. An agent given as an empty string still counts as given.
    explicit TemplateSurvey(const config::TemplateChoices& choices)
        : run_agent(choices.agent ? *choices.agent : config::load_agent()) {
        // The templates are built with the agent settled above, so the panes and the comparisons
        // in other_than_run go by the same run agent even when the caller left it open.
        config::TemplateChoices resolved = choices;
        resolved.agent = run_agent;
        templates = config::all_templates(nullptr, resolved);
        for (const auto& [name, unused] : config::load_user_templates(
                 {.agent = run_agent, .claude_binary = config::claude_binary_or_environment(choices.claude_binary)})) {
            // Only the names are kept, since the merged map above is what gets walked. A name
            // found here counts as the user's even if a built-in template has the same one.
            user_names.insert(name);
        }
    }

    // With run agent codex and a built-in pane set to claude, this gives none while other_than_run
    // gives claude. For a user template both give claude.
    std::optional<std::string> pin(std::string_view template_name, const config::PaneConfig& pane) const {
        if (!user_names.contains(template_name)) return std::nullopt;
        return other_than_run(pane);
    }

    // The agent a build starts in the pane when it is not the run's: the pane's own agent, as the
    // backends launch it, for built-in and user templates alike.
    std::optional<std::string> other_than_run(const config::PaneConfig& pane) const {
        // An absent agent, an empty one and the run's own agent all mean that the pane starts the
        // run's agent, so none of them is reported as different.
        if (!pane.agent || pane.agent->empty() || *pane.agent == run_agent) return std::nullopt;
        return pane.agent;
    }
};

// One broken agent setup does not hide another: both checks return nothing and log what they find,
// and the loop goes on to the next name.
void follow_up_checks(const AgentCheckOptions& options) {
    for (const std::string& name : _agents_in_play()) {
        run_codex_hook_trust_check(name, options);
        check_agent_model_catalogue(name);
    }
}

// Records `name` as the default, then what every confirmed default gets.
void record_default(const std::string& name, std::string_view line, const AgentCheckOptions& options) {
    // The write comes before the log line, so a write that throws leaves no message claiming a
    // recorded default. The follow-up checks come last because their survey asks
    // config::load_agent for the run's agent.
    config::set_config_value("agent.default", name);
    agents_logger().info(line);
    _print_agent_degradations(name);
    follow_up_checks(options);
}

}  // namespace

// The result speaks only for the default agent. Untrusted hooks or a model missing from a
// catalogue are logged by the follow-up checks and still leave the result true.
bool run_agent_doctor_check(const AgentCheckOptions& options) {
    const std::vector<std::string> installed = agents::detect_usable_agents();
    if (installed.empty()) {
        agents_logger().error(pyfmt::format("No supported coding agent was found installed. zembrel looks for: %s. Install "
                                     "one and re-run.",
                                     {strings::join(agents::AGENT_PRIORITY, ", ")}));
        return false;
    }
    std::optional<std::string> recorded;
    // Only InvalidValue becomes an error line and false; another exception type passes through to
    // the caller.
    try {
        recorded = recorded_default();
    } catch (const InvalidValue& error) {
        agents_logger().error(error.what());
        return false;
    }
    // A default recorded as an empty string is handled like a missing one, so the selection below
    // replaces it. A recorded agent that is not installed is never replaced; the user has to
    // decide.
    if (recorded && !recorded->empty()) {
        if (!contains(installed, *recorded)) {
            agents_logger().error(pyfmt::format(
                "'%s' is configured as the default agent but is not installed (detected: %s). Install it, or run "
                "'zembrel config set agent.default <name>' to choose a different one.",
                {*recorded, strings::join(installed, ", ")}));
            return false;
        }
        agents_logger().info("Default agent: " + *recorded);
        _print_agent_degradations(*recorded);
        follow_up_checks(options);
        return true;
    }
    if (installed.size() == 1) {
        record_default(installed.front(),
                       "Default agent: " + installed.front() + " (only one detected, recorded automatically)", options);
        return true;
    }
    // The first installed agent is the fallback for each path below, and it stays in place unless
    // the prompt gives a valid choice. The list has at least two entries here.
    std::string chosen = installed.front();
    if (!options.assume_yes && options.questions.interactive()) {
        // The question is put once. An invalid number, such as 7 with two agents, gives none just
        // like the end of input, and the fallback is recorded instead of asking again.
        if (const std::optional<std::string> answer = _prompt_agent_choice(installed, options.questions)) {
            chosen = *answer;
        } else {
            agents_logger().info("No answer given; using priority order: " + chosen);
        }
    } else {
        agents_logger().info(pyfmt::format("Multiple agents detected (%s); using priority order (%s). Change with 'zembrel "
                                    "config set agent.default <name>'.",
                                    {strings::join(installed, ", "), chosen}));
    }
    record_default(chosen, "Default agent: " + chosen, options);
    return true;
}

// `installed` must not be empty, because a blank answer returns its first element. The caller in
// this file asks only with two or more agents.
std::optional<std::string> _prompt_agent_choice(const std::vector<std::string>& installed, const Questions& questions) {
    questions.print("Which coding agent should zembrel panes run?");
    for (std::size_t i = 0; i < installed.size(); ++i) {
        questions.print("  " + std::to_string(i + 1) + ") " + installed[i]);
    }
    const std::optional<std::string> answer = questions.ask("Default [1]: ");
    if (!answer) return std::nullopt;
    const std::string text = pyfmt::strip(*answer);
    if (text.empty()) return installed.front();
    const std::optional<long long> number = pyfmt::parse_int(text);
    // The range is tested while the number is still signed, so 0 or -1 is rejected before the
    // conversion to an unsigned index could wrap. With two agents, "2" passes and selects index 1,
    // matching the menu that counts from 1.
    if (!number || *number < 1 || *number > static_cast<long long>(installed.size())) return std::nullopt;
    return installed[static_cast<std::size_t>(*number - 1)];
}

void _print_agent_degradations(std::string_view agent_name) {
    for (const std::string& line : agents::degradations(*agents::get_agent(agent_name))) agents_logger().info("  " + line);
}

// The set removes duplicates, so an agent pinned by several panes is checked once. The second loop
// then sets the order, and it also drops a name that AGENT_PRIORITY does not list.
std::vector<std::string> _agents_in_play() {
    // Empty choices make the survey take the run's agent from config::load_agent. That agent is in
    // the set from the start, even if no template pins anything.
    const TemplateSurvey survey{config::TemplateChoices{}};
    std::set<std::string, std::less<>> names{survey.run_agent};
    for (const auto& [name, template_] : survey.templates) {
        for (const config::PaneConfig& pane : template_.panes) {
            if (const std::optional<std::string> pinned = survey.pin(name, pane)) names.insert(*pinned);
        }
    }
    std::vector<std::string> in_play;
    for (const std::string_view name : agents::AGENT_PRIORITY) {
        if (names.contains(name)) in_play.emplace_back(name);
    }
    return in_play;
}

void run_codex_hook_trust_check(std::string_view agent_name, const AgentCheckOptions& options) {
    const std::unique_ptr<agents::Agent> agent = agents::get_agent(agent_name);
    // The cast gives null for an adapter of another type, which ends the check. The pointer
    // borrows from `agent`, which therefore has to live until the function returns.
    const auto* codex = dynamic_cast<const agents::CodexAgent*>(agent.get());
    if (codex == nullptr) return;
    // A callable, not a stored value, because the question is asked again after codex has run. A
    // supplied options.hooks_trusted replaces the adapter's own answer both times.
    const auto trusted = [&] { return options.hooks_trusted ? options.hooks_trusted(*agent) : codex->hooks_trusted(); };
    if (trusted()) {
        agents_logger().info("Codex hook trust: already established.");
        return;
    }
    // Launching codex needs somebody to answer it, so an unattended run stops at the warning.
    // assume_yes counts as unattended even at a terminal.
    if (options.assume_yes || !options.questions.interactive()) {
        agents_logger().warning(
            "Codex hooks are not yet trusted, and this is a non-interactive run. Run 'codex' once and choose 'Trust all "
            "and continue', then re-run 'zembrel doctor'. Until then, read-only roles launch with --sandbox read-only "
            "and pipeline handoff does not fire in Codex panes.");
        return;
    }
    agents_logger().info("Codex needs a one-time interactive step to trust zembrel's hooks. Launching 'codex' - choose 'Trust "
                  "all and continue', then exit.");
    // The streams are shared so the user can answer codex directly. Its exit status is ignored,
    // and a failed launch is only warned about: the second trust query below decides the outcome
    // in either case.
    try {
        (void)process::run({"codex"}, {.capture = false});
    } catch (const std::exception& error) {
        agents_logger().warning(std::string("Could not launch 'codex' for the trust ceremony: ") + error.what());
    }
    if (trusted()) {
        agents_logger().info("Codex hook trust established.");
    } else {
        agents_logger().warning(
            "Codex hooks are still untrusted. Until 'codex' is run once more and 'Trust all and continue' is chosen, "
            "read-only roles launch with --sandbox read-only and pipeline handoff does not fire in Codex panes.");
    }
}

// The temporary adapter lives until the end of the full expression, so the reference stays valid
// throughout the other overload.
void check_agent_model_catalogue(std::string_view agent_name) { check_agent_model_catalogue(*agents::get_agent(agent_name)); }

void check_agent_model_catalogue(const agents::Agent& agent) {
    const std::string agent_name(agent.name());
    const std::optional<std::vector<std::string>> catalogue = agent.list_models();
    // No catalogue and an empty one differ. Without one the check stops here; with an empty one
    // each configured model is reported as missing.
    if (!catalogue) {
        agents_logger().debug(agent_name + " has no model catalogue to check against.");
        return;
    }
    const std::optional<config::TierRow> row = config::tiers_row(agent_name);
    if (!row) return;
    for (const auto& [tier, flags] : *row) {
        const std::optional<std::string> model = agent.model_id(flags);
        // A tier whose flags yield no model id has nothing to compare and is passed over without a
        // message.
        if (!model || contains(*catalogue, *model)) continue;
        agents_logger().warning(pyfmt::format("Configured model '%s' for %s tier '%s' is not in %s's current catalogue.",
                                       {*model, agent_name, tier, agent_name}));
    }
}

namespace {

// "claude, codex": the installed agents in name order, "(none)" when there are none.
std::string installed_list(std::vector<std::string> installed) {
    // The parameter is a copy, so sorting it for display leaves the caller's list in its own
    // order.
    std::sort(installed.begin(), installed.end());
    return installed.empty() ? "(none)" : strings::join(installed, ", ");
}

}  // namespace

bool check_chosen_agent_installed(std::string_view agent) {
    const std::vector<std::string> installed = agents::detect_usable_agents();
    if (contains(installed, std::string(agent))) return true;
    agents_logger().error(pyfmt::format(
        "--agent '%s' names an agent that is not installed (installed: %s). Install '%s', or choose an installed "
        "agent.",
        {std::string(agent), installed_list(installed), std::string(agent)}));
    return false;
}

// The installed agents and the survey are gathered once, before the loops. A problem sets the
// verdict to false without leaving them, so one call reports the problems of all selected panes.
bool check_template_agent_pins(const PinCheckOptions& options) {
    const std::vector<std::string> installed = agents::detect_usable_agents();
    const std::string installed_text = installed_list(installed);
    const TemplateSurvey survey{options.choices};
    bool verdict = true;
    for (const auto& [name, template_] : survey.templates) {
        // The filter only skips templates. A name that matches none leaves nothing to check, and
        // the verdict stays true.
        if (options.only_template && name != *options.only_template) continue;
        for (const config::PaneConfig& pane : template_.panes) {
            // Judged by what the build would run there: a built-in pane runs claude under a codex run.
            const std::optional<std::string> pinned = survey.other_than_run(pane);
            // Only an agent other than the run's is tested here. A run agent that is not installed
            // goes unreported by this function; check_chosen_agent_installed covers an agent
            // chosen for the run.
            if (pinned && !contains(installed, *pinned)) {
                agents_logger().error(pyfmt::format(
                    "Template '%s' pins role '%s' to agent '%s', which is not installed (installed: %s). Install "
                    "'%s', or edit the pin in %s.",
                    {name, pane.role, *pinned, installed_text, *pinned, config::user_templates_path()}));
                verdict = false;
                // Skips the headless test, so a pane with a missing agent gets one error rather
                // than two.
                continue;
            }
            // The headless rule applies to workers alone: panes of other modes and the hub's entry
            // role are exempt.
            if (template_.mode != "hub" || pane.role == template_.entry_role) continue;
            // An unpinned worker is judged by the run's agent. The same hub template can thus pass
            // under one run agent and fail under another.
            const std::string runs = pinned.value_or(survey.run_agent);
            if (agents::get_agent(runs)->capabilities().headless) continue;
            agents_logger().error(pyfmt::format(
                "Template '%s' is a hub template but role '%s' runs agent '%s', which has no verified headless mode - "
                "it can't run as a worker. Pin it to an agent whose capabilities.headless is True (currently: claude).",
                {name, pane.role, runs}));
            verdict = false;
        }
    }
    return verdict;
}

}  // namespace zembrel::maintenance::environment
