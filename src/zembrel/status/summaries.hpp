// The tier and spend summaries of a session: in saver mode the hops that went out without a tier
// directive and the line on tier raises per dispatching role; in every mode the spend line. Read
// from the journal the collection already holds and from the session's usage ledger. Never write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/state/journal.hpp"
#include "zembrel/state/paths.hpp"

namespace zembrel::status {

// The "tier" lines whose detail holds ":absent ", except those followed directly by a "handoff"
// line whose detail begins with "blocked:" (a bounce back up carries no tier directive).
int untiered_hops(const std::vector<state::journal::Entry>& entries);

// "Raises: <role> <n> (<why> <count>, ...)[, <u> of <n> unverifiable[ - mostly unverifiable]]
// [, <r> refused]; ..." over the "tier" lines whose detail ends in " why=<word>", roles in
// character order ("dispatch" counted as "chief"); none when there is no raise.
std::optional<std::string> raise_summary(const std::vector<state::journal::Entry>& entries);

// "Spend $<total> · <tokens>M tokens · <role> $<spend>, ..." and, with a spend size set,
// " · <size> budget $<amount> (binding|advisory)"; none without ledger rows or when anything
// fails (a cost that is no number, an unreadable manifest or history).
std::optional<std::string> _spend_line(std::string_view root, const state::Instance& instance);

}  // namespace zembrel::status
