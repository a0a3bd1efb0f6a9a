/*
 * Keeps a workspace's facts in user options on its tmux panes, and derives session names and pane
 * titles from the run document. Reads go through small helpers that look at the first row and
 * treat an empty option like an absent one, while writes go out pane by pane. Storing a non-empty
 * document leads on to the renaming, which makes one slug, titles the panes and then renames each
 * distinct session. The rows are a snapshot taken by the caller: after a rename their session
 * names may be out of date, so they must be listed again before further use.
 */
#include "zembrel/backends/tmux/runs.hpp"

#include <algorithm>
#include <utility>

#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/tmux/cli.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"

namespace zembrel::backends::tmux {

namespace {

const log::Logger& runs_logger() {
    static const log::Logger instance("zembrel.backends.tmux");
    return instance;
}

// The first `count` characters (code points, not bytes) of `text`.
std::string first_chars(std::string_view text, std::size_t count) {
    // Cutting bytes could split a multi-byte character. A text shorter than `count` comes back
    // whole, as substr clamps the length.
    const std::u32string chars = pyfmt::decode_utf8(text);
    return pyfmt::encode_utf8(std::u32string_view(chars).substr(0, count));
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The emptiness test must come first: front() on an empty vector is undefined.
bool flag_on(const Rows& rows, std::string_view option) {
    return !rows.empty() && row_value(rows.front(), option) == "1";
}

std::optional<std::string> first_value(const Rows& rows, std::string_view option) {
    if (rows.empty()) return std::nullopt;
    return non_empty(row_value(rows.front(), option));
}

bool ends_with_md(std::string_view name) {
    // Without this check size() - 3 would wrap around for a shorter name and substr would throw.
    if (name.size() < 3) return false;
    const std::string_view tail = name.substr(name.size() - 3);
    return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

}  // namespace

std::string row_value(const tmux::text::Row& row, std::string_view field) {
    const auto it = row.find(std::string(field));
    return it == row.end() ? std::string() : it->second;
}

std::string _session_prefix(std::string_view session) {
    const std::size_t first = session.find('-');
    if (first == std::string_view::npos) return std::string(session);
    // With a single "-" this is npos, and substr then takes the whole name.
    const std::size_t second = session.find('-', first + 1);
    return std::string(session.substr(0, second));
}

std::string _slugify_run_doc(std::string_view doc) {
    // Any decimal digit makes a date, as for the agents that name the documents.
    static const regex::Regex leading_date(R"(^\d{4}-\d{2}-\d{2}-)");
    static const regex::Regex non_word(R"([^A-Za-z0-9]+)");

    std::string name = pyfmt::strip(doc);
    // The order of the steps matters: the date pattern is anchored at the start, so the folders go
    // first, and ".md" must go before its dot becomes a "-". "docs/2024-05-01-Add OAuth_login.md"
    // becomes "Add OAuth_login", then "Add-OAuth-login", then "add-oauth-login".
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (ends_with_md(name)) name.resize(name.size() - 3);
    name = leading_date.sub(name, "", 1);
    name = non_word.sub(name, "-");
    std::string slug = pyfmt::strip(name, "-");
    // Only ASCII letters, digits and "-" are left, so bytes are characters from here on.
    for (char& c : slug) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (slug.size() > SLUG_MAX_LEN) slug.resize(SLUG_MAX_LEN);
    // The cut can fall right behind a "-": a slug whose 30th character is one ends up 29 long.
    slug = pyfmt::rstrip(slug, "-");
    return slug.empty() ? std::string("run") : slug;
}

bool get_auto_handoff(const Rows& rows) { return flag_on(rows, OPT_AUTO_HANDOFF); }

bool get_lazy(const Rows& rows) { return flag_on(rows, OPT_LAZY); }

std::optional<std::string> get_template_name(const Rows& rows) { return first_value(rows, OPT_TEMPLATE); }

std::optional<std::string> get_run_id(const Rows& rows) { return first_value(rows, OPT_RUN_ID); }

RunDoc get_run_doc(const Rows& rows) {
    RunDoc run;
    if (rows.empty()) return run;
    run.doc = first_value(rows, OPT_RUN_DOC);
    if (const std::optional<std::string> started = first_value(rows, OPT_RUN_STARTED)) {
        run.started_at = pyfmt::parse_float(*started);
        // Only the start time is dropped; the document read above is still returned.
        if (!run.started_at) {
            runs_logger().warning(pyfmt::format("Ignoring a run start time that is not a number: %s = %r on %s",
                                           {std::string(OPT_RUN_STARTED), *started, row_value(rows.front(), "pane_id")}));
        }
    }
    return run;
}

void set_run_doc(const Rows& rows, const std::optional<std::string>& doc, double started_at) {
    // None is stored as "", which get_run_doc turns back into none.
    const std::string stored_doc = doc.value_or("");
    const std::string stored_start = pyfmt::float_repr(started_at);
    for (const tmux::text::Row& row : rows) {
        const std::string pane = row_value(row, "pane_id");
        // A throw here also skips the renaming below, so names and titles stay old while earlier
        // panes already hold the new values.
        tmux::cli::set_pane_option(pane, std::string(OPT_RUN_DOC), stored_doc);
        tmux::cli::set_pane_option(pane, std::string(OPT_RUN_STARTED), stored_start);
    }
    // Tests the stored text, so a document given as "" counts as none too; renaming for it would
    // give the slug "run".
    if (stored_doc.empty()) return;
    _rename_sessions_for_task(rows, stored_doc);
}

void set_run_id(const Rows& rows, const std::string& run_id) {
    for (const tmux::text::Row& row : rows) {
        tmux::cli::set_pane_option(row_value(row, "pane_id"), std::string(OPT_RUN_ID), run_id);
    }
}

void _rename_sessions_for_task(const Rows& rows, const std::string& doc) {
    const std::string slug = _slugify_run_doc(doc);
    for (const tmux::text::Row& row : rows) {
        tmux::cli::pane_border_title(row_value(row, "pane_id"),
                                    common::display_title(slug, row_value(row, OPT_INSTANCE), row_value(row, OPT_ROLE)));
    }
    // Sessions in the order of their first rows; the last row of a session names its instance.
    std::vector<std::pair<std::string, std::string>> sessions;
    // Sessions are gathered before any is renamed: several panes can share one, and a second
    // rename under the old name would miss its session.
    for (const tmux::text::Row& row : rows) {
        const std::string session = row_value(row, "session_name");
        const std::string instance = row_value(row, OPT_INSTANCE);
        auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.first == session; });
        if (it == sessions.end()) {
            sessions.emplace_back(session, instance);
        } else {
            it->second = instance;
        }
    }
    for (const auto& [session, instance] : sessions) {
        // Building on the prefix replaces an earlier slug instead of adding to it:
        // "zb-1a2b3c4d-old-task" with slug "add-oauth" gives "zb-1a2b3c4d-add-oauth".
        const std::string target = _session_prefix(session) + "-" + slug;
        if (target == session) continue;
        // A true result means the plain name was taken on. Without an instance there is nothing to
        // tell the session apart by, so no second name is tried.
        if (tmux::cli::rename_session(session, target) || instance.empty()) continue;
        tmux::cli::rename_session(session, target + "-" + first_chars(instance, 4));
    }
}

}  // namespace zembrel::backends::tmux
