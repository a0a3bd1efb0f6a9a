/*
 * Records work a role leaves undone in the ledger of the pane's project, and later retracts it. A
 * new entry must pass the gap and kind rule, then the summary, pointer and instance checks, before
 * anything is appended. The checks signal refusal by throwing, so returning from one means it
 * passed. Without a ledger root both commands return normally and write nothing.
 */
#include "zembrel/operator/defer.hpp"

#include <algorithm>
#include <optional>
#include <ostream>

#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/operator/arguments.hpp"
#include "zembrel/state/deferrals.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::operator_ {

namespace {

// The ledger root of the pane the command runs in: the project the workspace was opened for,
// else the pane's working folder; none outside a workspace.
std::optional<std::string> ledger_root() { return backends::common::pane_state_root(); }

// Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Never returns normally, and the checks rely on that: they have no return after a call to it. The
// stream is flushed first so the reason is out before the exception unwinds the command.
void _reject_defer(std::string_view message, std::ostream& err) {
    err << "zembrel defer: refused - " << message << "\n";
    err.flush();
    throw ExitRequest{1};
}

void _check_defer_summary(std::string_view summary, std::ostream& err) {
    const std::string collapsed = state::deferrals::_normalize_summary(summary);
    // The vague phrases are ASCII, so lowering ASCII letters decides the same matches and keeps
    // the length in characters.
    const std::string lowered = pyfmt::rstrip(ascii_lower(collapsed), ".");
    // Tested first so that an empty summary gets its own message.
    if (collapsed.empty()) _reject_defer("--summary is empty.", err);
    const bool short_lowered = pyfmt::length(lowered) < MIN_SUMMARY_CHARS;
    // An exact match is refused whatever its length, a mere prefix only while the text is short.
    // If "needs work" were one of the phrases, "Needs work." would become "needs work" and match
    // exactly, while a sentence that begins with it passes here once it reaches MIN_SUMMARY_CHARS.
    const bool vague = std::ranges::any_of(VAGUE_SUMMARIES, [&](std::string_view phrase) {
        return lowered == phrase || (short_lowered && starts_with(lowered, phrase));
    });
    if (vague) {
        _reject_defer("--summary " + pyfmt::repr(collapsed) +
                          " says nothing specific. Write what is undone, where, and what it blocks - one sentence "
                          "someone else could act on without asking you.",
                      err);
    }
    // Either shortfall is enough: one long word can fail the word count, a row of tiny words the
    // length. Closing dots count here, unlike in the short test above.
    if (pyfmt::length(collapsed) < MIN_SUMMARY_CHARS || pyfmt::split(collapsed).size() < MIN_SUMMARY_WORDS) {
        _reject_defer("--summary " + pyfmt::repr(collapsed) +
                          " is too thin to act on. Name the specific thing left undone and where it lives, in one "
                          "sentence. If you can't, you don't have a deferral - either do the work or drop it.",
                      err);
    }
}

void _check_defer_pointer(std::string_view pointer, const std::vector<std::string>& roots, std::ostream& err) {
    // "docs/plan.md#open" gives "docs/plan.md"; without a '#', find returns npos and the whole
    // text is kept; "#open" gives an empty path and is refused below. The anchor itself is not
    // looked up.
    const std::string path = pyfmt::strip(pointer.substr(0, pointer.find('#')));
    if (path.empty()) {
        _reject_defer("--pointer has no path, only an anchor. Point at the document whose prose carries the detail.", err);
    }
    // An absolute path is tested as it stands, and a missing one falls through to the refusal
    // without trying the roots. For a relative path, one root that has the file is enough.
    if (paths::isabs(path)) {
        if (files::exists(path)) return;
    } else if (std::ranges::any_of(roots, [&](const std::string& root) { return files::exists(paths::join(root, path)); })) {
        return;
    }
    _reject_defer("--pointer " + pyfmt::repr(path) +
                      " names no file that exists. Write the item up in your own document first - under Unknowns / "
                      "Assumptions / Open Questions / Deviations, as your role's convention has it - then point at it. "
                      "A deferral with no written detail behind it is an impression, not a deferral.",
                  err);
}

void _run_defer_command(const argparse::Namespace& args, std::ostream& out, std::ostream& err) {
    const std::optional<std::string> gap = args.optional_text("gap");
    const std::string& kind = args.text("kind");
    // An absent gap compares unequal, so it passes. This rule runs before the root is looked up
    // and therefore refuses outside a workspace too.
    if (gap == "authority" && kind == "autonomous") {
        _reject_defer(
            "`--gap authority` has no `--kind autonomous` outcome (a decision you don't own can't be recorded as "
            "self-decided). Run `zembrel-ask <role> \"<question>\"` instead, or write your `.blocked` marker with "
            "`gap: authority` and `route: <role>`.",
            err);
    }
    const std::optional<std::string> root = ledger_root();
    if (!root) return;
    const std::string& summary = args.text("summary");
    const std::string& pointer = args.text("pointer");
    _check_defer_summary(summary, err);
    std::vector<std::string> roots;
    // Origin root, pane root and working directory are all candidates, since a relative pointer
    // may be meant from any of them. Unset or empty variables are skipped, and two equal roots
    // only repeat a test.
    for (const char* name : {backends::common::ENV_ORIGIN_ROOT, backends::common::ENV_ROOT}) {
        if (std::optional<std::string> value = env_value(name)) roots.push_back(std::move(*value));
    }
    roots.push_back(paths::abspath("."));
    _check_defer_pointer(pointer, roots, err);
    const state::Instance instance = checked_instance(env_value(backends::common::ENV_INSTANCE));
    std::string id;
    try {
        // The summary and pointer go in as given, not as the collapsed text and the bare path the
        // checks worked on, so the anchor is kept.
        id = state::deferrals::append_entry(
            *root, instance, {.role = args.text("role"), .kind = kind, .summary = summary, .pointer = pointer, .gap = gap});
    } catch (const OsError& error) {
        // Not recorded (a full disk, say): the role must not go on believing it was.
        logger().error_with_traceback("Failed to append deferral entry - nothing was recorded", error);
        throw ExitRequest{1};
    }
    // Printed only after the append returned, so an id the role sees belongs to an entry that was
    // filed.
    out << "Recorded (id: " << id << "). If you resolve this yourself later in this run, retract it with: zembrel defer-resolve "
        << id << "\n";
}

void _run_defer_resolve_command(const argparse::Namespace& args) {
    const std::optional<std::string> root = ledger_root();
    if (!root) return;
    // Root and instance must come out as they did when the entry was appended, so a retraction has
    // to run with the same pane environment.
    const state::Instance instance = checked_instance(env_value("ZEMBREL_INSTANCE"));
    try {
        state::deferrals::resolve_entry(*root, instance, args.text("entry_id"));
    } catch (const OsError& error) {
        logger().error_with_traceback("Failed to append deferral resolution - the entry is still open", error);
        throw ExitRequest{1};
    }
}

}  // namespace zembrel::operator_
