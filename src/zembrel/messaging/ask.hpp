// `zembrel-ask ROLE QUESTION [--timeout S]`: a blocking question from the agent in one role's pane
// to another role. The question is typed into the target's pane (revealed first in a lazily built
// workspace) as "[ask <id> from <asker>] <question> Reply by running: zembrel-ask --reply <id>
// "<answer>" ", then the command polls the session's asks directory until the target answers
// with `zembrel-ask --reply` (the answer is printed on standard output, status 0) or the time-out
// passes. A time-out becomes an ordinary hand-off: the asker's ".blocked" marker routed to the
// target, a deferral, an "ask_timeout" journal event and "Stop now." (status 1).
//
// An ask waiting on B from A keeps "inflight/B-from-A" open, so B asking A back is refused with
// the id to answer first: two panes never wait on each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/backends/base.hpp"
#include "zembrel/messaging/services.hpp"
#include "zembrel/support/log.hpp"

namespace zembrel::messaging::ask {

inline constexpr int DEFAULT_TIMEOUT_SECONDS = 900;
inline constexpr double POLL_INTERVAL_SECONDS = 2.0;

// The gap class a timed-out ask to this target records; "authority" for every other target.
std::string_view gap_for_target(std::string_view target);

// "zembrel.ask".
const log::Logger& logger();

// The process entry of the "ask" token; argv[0] is the program name. An argument exactly
// "--reply" anywhere selects the reply mode, else the ask mode runs. Returns the exit status;
// usage errors end with ExitRequest{2}, help with ExitRequest{0}.
int main(const std::vector<std::string>& argv, const Services& services = default_services());

// The ask mode: 0 after the answer was printed; 1 for refusals, failed deliveries and time-outs.
// File-system errors writing the question, the in-flight record or the blocked marker pass.
int _run_ask_mode(const std::vector<std::string>& argv, const Services& services);

// A new ask id: the first 12 hexadecimal digits of a random UUID.
std::string new_ask_id();

// The prompt typed into the target's pane, one line, ending in one blank.
std::string ask_prompt(std::string_view ask_id, std::string_view asker, std::string_view question);

// The asker's ".blocked" marker for a timed-out ask: "gap: <gap>\nroute: <target>\n<question in
// one line>" with no line end after it.
std::string timeout_marker(std::string_view gap, std::string_view target, std::string_view question);

enum class AskDelivery {
    delivered,
    no_pane,    // nothing found or revealed for the target
    not_taken,  // the pane is there, but its agent did not take the prompt
};

struct DeliverAskArgs {
    std::string root;
    std::optional<std::string> instance;
    std::string asker;
    std::string target;
    std::string ask_id;
    std::string question;
};

// Finds (or reveals) the target's pane and types the prompt there unframed, focusing that pane.
// Backend errors pass.
AskDelivery _deliver_ask(backends::TerminalBackend& backend, const DeliverAskArgs& args);

// Gives the focus back to `role`'s pane through `backend`, which already ran the delivery (so its
// prerequisites held); never fails (what goes wrong is logged at debug level).
void _focus_role(backends::TerminalBackend& backend, const std::string& root, const std::optional<std::string>& instance,
                 const std::string& role) noexcept;

}  // namespace zembrel::messaging::ask
