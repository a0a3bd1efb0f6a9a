// `zembrel cancel <role> [TEXT]`: really stops what a role's pane is doing, instead of typing an
// instruction the agent would queue behind its running turn: interrupt the turn and confirm the
// agent idle, start a fresh session (unless --keep-context), type and submit the replacement
// instruction when one is given, and bring the pane to the front. Works through the
// TerminalBackend operations, so on every backend (a hub's headless roles included).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zembrel/backends/base.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/argparse.hpp"

namespace zembrel::operator_ {

struct CancelRequest {
    std::string root;  // the absolute project root, the workspace key
    state::Instance instance{};
    std::string role;
    std::optional<std::string> text{};  // the replacement instruction; none or "" sends nothing
    bool keep_context = false;
};

// What a cancel got done, step by step; the report names only these.
struct CancelOutcome {
    bool stopped = false;      // the pane was found and its agent confirmed idle
    bool cleared = false;      // the fresh session was started
    bool re_prompted = false;  // the replacement instruction was typed and confirmed taken
    bool operator==(const CancelOutcome&) const = default;
};

// The steps on one backend, each after the one before: no text reaches the pane before the
// interrupt is confirmed, the input emptied of what the interrupted turn left there, and the
// fresh session typed. Logs the refusal (no pane, not confirmed
// stopped) or the report of what happened ("'<role>' stopped[ and cleared][ and re-prompted]."),
// and an error when the replacement instruction did not go out. Errors of the backend pass.
CancelOutcome _cancel_role(backends::TerminalBackend& backend, const CancelRequest& request);

// The backend that --tmux / --cmux (or, with neither, the environment and configuration) choose,
// with `hub` the hub over it (a hub's workspace: its roles but the entry are workers); ends the
// command itself (ExitRequest{1}) when none can be chosen.
using BackendResolver =
    std::function<std::unique_ptr<backends::TerminalBackend>(bool force_tmux, bool force_cmux, bool hub)>;

// The handler: the workspace of --root, else ZEMBREL_ORIGIN_ROOT, else ZEMBREL_ROOT, else the
// working directory; the instance of --instance, else ZEMBREL_INSTANCE; the hub over the chosen
// backend when that session is a hub's (is_hub_session), from any terminal. Returns the exit status:
// 0 when the turn was stopped and whatever was asked after it happened, else 1. An error while
// the backend drives the steps is logged as "Cancel failed for role '<role>'" (status 1).
int _run_cancel_command(const argparse::Namespace& args, const BackendResolver& resolve_backend);

}  // namespace zembrel::operator_
