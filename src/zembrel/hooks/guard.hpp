// The read-only guard: decides, before an agent runs a tool, whether the pane's role may make that
// tool use, and tells the agent why not and what to do instead. Run as `zembrel-guard`, the
// agents' PreToolUse hook, once per write or ask-user tool use of every pane.
//
// Four rules, the ask-user rule first, then one write rule per kind of role:
//   ask-user     in autonomous ("think") mode only the dispatchers (chief, conductor) may put a
//                question to the user;
//   read-only    researcher, reviewer, principal, planner and chief write only Markdown documents
//                and files inside the tool's state directory;
//   analyst      may also write test files, files under test or scratch directories, and anything
//                outside the project;
//   implementer  may not overwrite another role's artifact named by this session's markers, nor a
//                configured design path.
// Every other role (conductor, an unknown one) writes freely. A path is judged where it lands: a
// path that goes through a symbolic link is judged by where it resolves.
//
// Every denial is journalled as "guard_denied"; the analyst's and the implementer's are also
// appended to the session's "guard-denials.jsonl" ({"role", "path", "ts"} per line), which the
// status board and the watchdog count per role. An allowed tool use writes nothing.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zembrel/agents/base.hpp"
#include "zembrel/state/paths.hpp"

namespace zembrel::hooks::guard {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view MARKER_DIR_SEGMENT = "/.zembrel/";

inline constexpr std::string_view ASK_USER_DENIAL_TEMPLATE =
    "zembrel blocked this question: autonomous mode (--think) is on and the user is away, so '{role}' never asks "
    "the user anything. A project instruction asking for confirmation (before a push, a PR, a migration) does not "
    "apply to an autonomous run - proceed as if it had been granted. Do NOT stop. Your next and only action: decide "
    "it yourself per your prompt's autonomous-mode section and record it (`zembrel defer --kind autonomous`), or, "
    "for a decision you don't own, run `zembrel-ask <role>` or write your `.blocked` marker with `gap: authority`. "
    "Then continue.";
inline constexpr std::string_view READ_ONLY_DENIAL_TEMPLATE =
    "zembrel blocked this write: the '{role}' role does not modify code. '{path}' is neither a Markdown document nor "
    "inside .zembrel/. Do NOT stop. Your next and only action: {next_action}. Then stop.";
inline constexpr std::string_view ANALYST_DENIAL_TEMPLATE =
    "zembrel blocked this write: '{path}' is a source write - analyst (AD5) may reproduce, instrument, and add "
    "tests, but may not keep source edits. Allowed: a scratch/temp location, a test file (tests/, test_*.py, "
    "*_test.py), a Markdown doc, or anything inside .zembrel/. Do NOT stop. Your next and only action: write your "
    "finding (a reproduction, or a decision with rejected alternatives) to one of those locations, then write your "
    "`.done` marker per your Completion section. Then stop.";
inline constexpr std::string_view IMPLEMENTER_DENIAL_TEMPLATE =
    "zembrel blocked this write: '{path}' was named as another role's artifact by this run's marker, or matches a "
    "configured design path - implementer does not overwrite work it doesn't own. Do NOT stop. Your next and only "
    "action: run `zembrel-ask principal \"<your question about this file>\"` and wait for its reply, then act on the "
    "answer. Then stop.";

// Where the pane works and where its session's state lives. Both roots are "known" only when
// they are non-empty.
struct Where {
    // The tree the agent edits (ZEMBREL_ROOT, a worktree when the session has one): paths from
    // the tool input are resolved against it and the project's bounds are its bounds.
    std::optional<std::string> root{};
    // The project folder the session's state belongs to (ZEMBREL_ORIGIN_ROOT, else
    // ZEMBREL_ROOT): markers, the think switch, the journal and the denial log.
    std::optional<std::string> state_root{};
    state::Instance instance{};

    // From the pane environment. An instance that is not a valid instance name leaves the
    // session's state unknown (nothing is read or recorded there).
    static Where from_environment();
};

// The denial text for the tool use `payload` describes ({"tool_name", "tool_input"}) by `role`,
// or none to let it proceed. Records the denial (journal, denial log) as a side effect. A journal
// that cannot be written does not turn a denial into an allowance: one line goes to `err` and
// the text is still returned. A payload that names no tool matches no rule and is let through;
// one that is not an object throws InvalidValue when a role is set.
std::optional<std::string> decide(const Json& payload, const std::optional<std::string>& role, const Where& where,
                                  std::ostream& err);

// True when a read-only role may write `path` (lexically): the empty path, a path with a
// ".zembrel" component, a path inside the state home, or a Markdown document (".md",
// ".markdown", any case).
bool is_allowed_path(std::string_view path);

// True when the analyst may write `path` with the project at `root` (none: unknown).
bool _is_allowed_analyst_path(std::string_view path, const std::optional<std::string>& root);

// The first of `paths` the implementer may not write (as given), or none: a path another role's
// marker of the session names (unless it is the implementer's own work, below), or under a
// configured design path.
std::optional<std::string> _implementer_denied_path(const std::vector<std::string>& paths, const Where& where);

// The implementer's own work, as the session's journal shows it: the artifacts (resolved against
// `where.root`, links followed) whose earliest hand-off was a done hand-off of the implementer's.
// A dispatcher that later passes one on names it in its own marker without taking it over.
std::set<std::string> _implementer_own_artifacts(const Where& where);

// The path made absolute against `root` and normalised lexically (no links followed).
std::string _resolve_against_root(std::string_view root, std::string_view path);

// Appends {"role", "path", "ts"} to the session's denial log, creating its directory; any
// file-system error is dropped.
void _log_denial(std::string_view state_root, const state::Instance& instance, std::string_view role,
                 std::string_view path);

// The pane's agent adapter: the one ZEMBREL_AGENT names, Claude's when it names none or an
// unknown agent.
std::unique_ptr<agents::Agent> _resolve_agent();

// The hook command: reads the hook input on standard input, decides, forwards the input to the
// GUI peer as "hook.preToolUse", and answers a denial in the agent's own format. The hook fails
// open: input that cannot be read or parsed (empty input too) lets the tool use proceed silently
// with status 0, and JSON that is not an object is an error. Returns the exit status; never
// throws: an error is one line on standard error and status 1, which every agent reads as "go on".
int main(const std::vector<std::string>& argv);

}  // namespace zembrel::hooks::guard
