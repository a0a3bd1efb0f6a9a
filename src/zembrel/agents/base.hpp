// The one interface through which the tool knows and drives a coding-agent program (Claude Code,
// Codex, Cursor's agent), and the records that cross it.
//
// Adapters hold no state: code that needs one asks the registry (agents/registry.hpp) for it
// where it needs it, usually by the agent name a pane or template records. Every member is a
// plain blocking call; a few read or write files (transcripts, settings files) or look the
// program up on the search path.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zembrel/agents/input_box.hpp"
#include "zembrel/agents/usage_records.hpp"

namespace zembrel::agents {

using Json = nlohmann::ordered_json;

// A usage-limit notice found on an agent's screen.
struct UsageLimit {
    std::optional<double> reset_at{};  // epoch seconds at which the limit lifts, if it could be read
    std::string raw{};                 // the notice line as found on the screen
    bool operator==(const UsageLimit&) const = default;
};

// What one agent program supports. Each adapter holds one constant record (the texts are
// literals, so the record is a compile-time constant). The first eight fields have no meaningful
// default and every adapter gives them.
struct AgentCapabilities {
    std::string_view persona_injection{};      // "flag" (a launch flag) or "prefill" (typed into the first prompt)
    std::string_view read_only_enforcement{};  // "hook", "sandbox" or "none"
    bool stop_hook = false;                    // runs the hand-off command when a turn ends
    bool pre_tool_use_hook = false;            // runs the guard command before each tool use
    bool session_naming = false;               // sessions can be named after the pane
    std::string_view ready_marker{};           // the input prompt's glyph, which begins its input box
    double submit_settle_seconds = 0.0;        // pause between typing into a pane and pressing Enter
    std::string_view external_inbox{};         // "socket", "cli" or "none"
    bool launch_isolation = true;              // panes can start apart from the user's own customisation
    bool headless = false;                     // has a verified non-interactive mode (headless_command)
    bool turn_lifecycle = false;               // reports turn start and end through hooks (turn_verdict)
    bool inline_progress = false;              // a hub entry pane can show live worker activity
    bool retune = false;                       // model and effort can change inside a running session
    bool operator==(const AgentCapabilities&) const = default;
};

// The named arguments of a pane launch line.
struct LaunchOptions {
    std::optional<std::string> prompt_file{};  // the role's persona file; none when it has none
    bool read_only = false;                    // a read-only role
    std::string instance{};                    // the workspace instance; "" for none
    std::optional<std::string> root{};         // the project root
    std::optional<std::vector<std::string>> tools{};  // the tool names the role may use
    bool isolate = true;                       // launch isolation asked for
    std::optional<std::string> autocompact{};  // the automatic-compaction setting
};

// The named arguments of one non-interactive turn.
struct HeadlessOptions {
    std::string session_id{};  // the agent session to create or continue
    bool resume = false;       // continue `session_id` instead of creating it
    LaunchOptions launch{};
};

// What a hub workspace's entry pane adds: command-line text (appended after a blank when not
// empty) and environment variables for that pane.
struct HubEntryLaunch {
    std::string flags{};
    std::map<std::string, std::string> environment{};
    bool operator==(const HubEntryLaunch&) const = default;
};

// Where a transcript read starts: the session as the Stop hook reported it and the byte offset
// the previous read stopped at.
struct UsageQuery {
    std::optional<std::string> session_id{};
    std::optional<std::string> transcript_path{};
    std::int64_t offset = 0;
};

// The adapter of one coding-agent program. Members are listed in the interface's slot order;
// the pure virtual ones every adapter supplies, the others answer "the agent lacks this" unless
// an adapter overrides them.
class Agent {
public:
    virtual ~Agent() = default;

    // The name the registry knows the adapter by ("claude", "codex", "cursor").
    virtual std::string_view name() const = 0;
    virtual const AgentCapabilities& capabilities() const = 0;
    std::string ready_marker() const { return std::string(capabilities().ready_marker); }

    // Whether the agent program can be found on this machine.
    virtual bool is_installed() const = 0;
    // The complete interactive command line that starts the agent for `role` in a pane;
    // `base_command` is the configured command with its tier flags.
    virtual std::string launch_command(std::string_view role, std::string_view base_command,
                                       const LaunchOptions& options) const = 0;
    // The text that begins every prompt typed into the role's pane.
    virtual std::string prompt_prefix(std::string_view role, const std::optional<std::string>& prompt_file) const = 0;
    // The command line of one non-interactive turn with the prompt `text`. Throws NotImplemented
    // "<name> has no headless mode (capabilities.headless is False)" unless the adapter has one.
    virtual std::string headless_command(std::string_view role, std::string_view base_command, std::string_view text,
                                         const HeadlessOptions& options) const;
    // Extra text and environment for a hub workspace's entry pane; nothing by default.
    virtual HubEntryLaunch hub_entry_launch(std::string_view root,
                                            const std::optional<std::string>& instance = std::nullopt) const;
    // The text typed into a pane to start a fresh conversation.
    virtual std::string new_session_text() const { return "/new"; }

    // The agent's tools that write files, and the path one call of such a tool targets ("" when
    // the tool input names none).
    virtual std::set<std::string> write_tools() const = 0;
    virtual std::string write_path(const Json& tool_input) const = 0;
    // The agent's tools that ask the user a question.
    virtual std::set<std::string> ask_user_tools() const { return {}; }
    // Every path one call of a write tool targets; by default the one `write_path` gives.
    virtual std::vector<std::string> write_paths(const Json& tool_input) const { return {write_path(tool_input)}; }

    // Write the tool's hook entries into (or remove them from) the agent program's own settings
    // files; return the files written.
    virtual std::vector<std::string> install_hooks() const = 0;
    virtual std::vector<std::string> uninstall_hooks() const = 0;
    // The settings files install_hooks and uninstall_hooks edit (whether or not they exist).
    virtual std::vector<std::string> hook_files() const { return {}; }
    // Writes the answer that denies the pending tool use, in the agent's format, to the stream
    // the agent reads; returns the exit status the guard process ends with.
    virtual int emit_denial(std::string_view reason, std::ostream& out, std::ostream& err) const = 0;

    // The directories that receive the shipped agent command files.
    virtual std::vector<std::string> command_dirs() const { return {}; }
    // Agent-specific warning lines that `degradations` appends.
    virtual std::vector<std::string> extra_degradations() const { return {}; }
    // The model ids the agent offers; none when it has no catalogue to ask.
    virtual std::optional<std::vector<std::string>> list_models() const { return std::nullopt; }

    // Screen reading: the input box, a usage-limit notice, a running turn, a turn the user
    // interrupted. The input box is read by default from the last line that starts with the
    // ready glyph (read_glyph_input).
    virtual InputBox input_box(std::string_view screen) const;
    virtual std::optional<UsageLimit> usage_limit(std::string_view screen) const;
    virtual bool is_busy(std::string_view screen) const;
    // "busy", "idle", or none when the hook event says nothing about the pane's state.
    virtual std::optional<std::string> turn_verdict(std::string_view event) const;
    // The name of the key that interrupts a turn.
    virtual std::optional<std::string> interrupt_key() const { return std::nullopt; }
    // The name of the key that empties the input line of the agent waiting at its prompt; by
    // default the interrupt key.
    virtual std::optional<std::string> clear_input_key() const { return interrupt_key(); }
    virtual bool user_interrupted(std::string_view screen) const;

    // The lines that switch a running session to `model` and `effort`; empty when the agent
    // cannot be retuned in place.
    virtual std::vector<std::string> retune_text(const std::optional<std::string>& model,
                                                 const std::optional<std::string>& effort) const;
    // The text typed to quit the agent program before a relaunch.
    virtual std::optional<std::string> exit_text() const { return std::nullopt; }
    // A regular expression whose appearance on screen confirms a typed retune `line`.
    virtual std::optional<std::string> retune_confirmation(std::string_view line) const;

    // The model calls recorded in the session transcript after `query.offset`, with the offset to
    // continue from; none when there is no transcript to read.
    virtual std::optional<UsageSlice> usage_since(const UsageQuery& query) const;

    // The word after the first "--model" of `command` split like a POSIX shell; none without one
    // or when it is the last word. Throws InvalidValue when `command` cannot be split.
    virtual std::optional<std::string> model_id(std::string_view command) const;
};

// The "file_path" member of a write tool's input, the path Claude's and Cursor's write tools
// name: "" when it is absent or empty, its compact JSON form when it is not text.
std::string file_path_member(const Json& tool_input);

// The warning lines for what `agent` lacks, each beginning with its name, in a fixed order,
// followed by its extra_degradations. Empty when it lacks nothing.
std::vector<std::string> degradations(const Agent& agent);

}  // namespace zembrel::agents
