#include "zembrel/backends/common/pane_launch.hpp"

#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/themes.hpp"

namespace zembrel::backends::common {

PreparedLaunch prepare_pane_launch(const RoleLaunchArgs& args, const Capture& capture, const Pacing& pacing) {
    const PaneEnvironmentArgs& pane = args.pane;
    const std::string banner = themes::find_theme(pane.role) != nullptr ? themes::banner_command(pane.role) + " && " : "";
    std::optional<std::vector<std::string>> tools = args.tools;
    // Think mode means the role works on without asking the user anything.
    if (tools && !pane.think) tools->push_back("AskUserQuestion");

    record_launch_tune(pane.root, pane.instance, pane.role, args.command);
    std::string command = command_with_baked_persona(
        *resolve_agent(pane.agent_name), pane.role, args.command,
        {.instance = pane.instance, .root = pane.root, .tools = tools, .isolate = args.isolate});
    const std::string text = launch_command_text({.pane = pane, .command = command, .banner = banner});

    wait_for_pane_settled(capture, pacing);
    // Only the short source line passes through the terminal's input; the environment and the
    // command go through the file, and sourcing keeps the exports in the pane's shell.
    std::string script = write_launch_script(pane.root, pane.instance, pane.role, text);
    std::string source_line = source_command(script);
    return {.command = std::move(command), .script = std::move(script), .source_line = std::move(source_line)};
}

}  // namespace zembrel::backends::common
