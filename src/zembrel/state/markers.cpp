/*
 * Turns the text of a marker file into a destination and an artifact text, and picks artifact
 * paths out of free text. Both parsers peel directive lines off the front and stop at the first
 * line that does not fit; everything from that line on is artifact text. The stage passed in
 * decides which route values count and which destination stands in for a missing or refused one.
 * The directory scan feeds the session's marker files through the same parsers and keeps only
 * their artifact texts.
 */
#include "zembrel/state/markers.hpp"


#include <algorithm>
#include <array>
#include <filesystem>

#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"

namespace zembrel::state {

namespace {

// The ".done" scan looks for the current names first, then the retired ones.
constexpr std::array<std::string_view, DONE_DIRECTIVES.size() + RETIRED_DIRECTIVES.size()> DONE_SCAN_NAMES = [] {
    std::array<std::string_view, DONE_DIRECTIVES.size() + RETIRED_DIRECTIVES.size()> names{};
    // The inner copy runs first and returns the slot after the last current name, where the outer
    // one starts writing.
    std::ranges::copy(RETIRED_DIRECTIVES, std::ranges::copy(DONE_DIRECTIVES, names.begin()).out);
    return names;
}();

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// Splits off the first line (without its line feed); `rest` becomes what follows it.
std::string_view take_line(std::string_view& rest) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    // Without the npos case, newline + 1 would wrap to 0 and hand the same last line out again.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    return line;
}

// The value of `stripped_line` as a directive `name`, or none when the line is not one.
std::optional<std::string> directive_value(std::string_view stripped_line, std::string_view name) {
    // The size test keeps the index of the colon in range. For "route", the line "route:" gives an
    // empty value, while "routes: x" and "route : x" are no directives.
    if (stripped_line.size() <= name.size() || !stripped_line.starts_with(name) ||
        stripped_line[name.size()] != ':') {
        return std::nullopt;
    }
    return pyfmt::strip(stripped_line.substr(name.size() + 1));
}

// docs/<approved dir>/ then path characters, ending on a word character or a hyphen. Not
// anchored: it also matches inside longer paths.
const regex::Regex& artifact_path_pattern() {
    // The last character class makes the match give back closing punctuation: "docs/design/a.md."
    // yields "docs/design/a.md".
    static const regex::Regex pattern(R"((?:docs/(?:research|planning|design)/)[\w.\-/]*[\w\-])");
    return pattern;
}

bool has_dotdot_part(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // Whole parts are compared, so "a..b" passes. On the last part slash is npos, and the
        // oversized count takes all that is left.
        if (path.substr(start, slash - start) == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// The artifact text of one marker file, or none when it adds nothing.
std::optional<std::string> marker_artifact(const std::string& path, const Stage& stage, bool done) {
    std::optional<std::string> content;
    try {
        content = files::read_text(path);
    } catch (const OsError&) {
        return std::nullopt;
    }
    if (!content || !pyfmt::valid_utf8(*content) || pyfmt::strip(*content).empty()) return std::nullopt;
    std::string artifact =
        done ? parse_done_marker(*content, stage).artifact : parse_blocked_marker(*content, stage).artifact;
    if (artifact.empty()) return std::nullopt;
    return artifact;
}

}  // namespace

// The pointer leads into `entries` and holds only until that vector changes.
const std::string* Directives::find(std::string_view name) const {
    for (const auto& [key, value] : entries) {
        if (key == name) return &value;
    }
    return nullptr;
}

// A round takes one line and one unused name, so names.size() rounds are enough. A repeated name
// ends the block: "route: a\nroute: b\nx" gives route "a" and the rest "route: b\nx". A blank line
// ends it too, even at the very top.
std::pair<Directives, std::string> _parse_leading_directives(std::string_view content,
                                                             std::span<const std::string_view> names) {
    Directives directives;
    std::string_view rest = content;
    for (std::size_t round = 0; round < names.size(); ++round) {
        std::string_view tail = rest;
        const std::string stripped = pyfmt::strip(take_line(tail));
        bool matched = false;
        for (std::string_view name : names) {
            if (directives.find(name) != nullptr) continue;
            if (auto value = directive_value(stripped, name)) {
                directives.entries.emplace_back(name, std::move(*value));
                matched = true;
                break;
            }
        }
        if (!matched) break;
        // Moved on only after a match, so the line that ended the block stays in the rest
        // unstripped.
        rest = tail;
    }
    return {std::move(directives), std::string(rest)};
}

std::string _normalize_artifact(std::string_view text) {
    return pyfmt::collapse_whitespace(text);
}

Directives parse_done_directives(std::string_view content) {
    return _parse_leading_directives(content, DONE_SCAN_NAMES).first;
}

DoneMarker parse_done_marker(std::string_view content, const Stage& stage) {
    auto [directives, rest] = _parse_leading_directives(content, DONE_SCAN_NAMES);
    DoneMarker marker{.destination = std::nullopt, .artifact = _normalize_artifact(rest)};
    const std::string* route = directives.find("route");
    // A refused route falls through to the next role. It was consumed with the block, so it does
    // not show up in the artifact text.
    if (route != nullptr && contains(stage.alt_next_roles, *route)) {
        marker.destination = *route;
    } else if (stage.next_role) {
        marker.destination = std::string(*stage.next_role);
    }
    return marker;
}

BlockedMarker parse_blocked_marker(std::string_view content, const Stage& stage) {
    BlockedMarker marker;
    std::optional<std::string> route;
    std::string_view rest = content;
    // An invalid gap uses up a round as well: after "gap: bogus" and a valid gap line, a third
    // line "route: x" is already artifact text.
    for (int round = 0; round < 2; ++round) {
        std::string_view tail = rest;
        const std::string stripped = pyfmt::strip(take_line(tail));
        if (auto gap = marker.gap ? std::nullopt : directive_value(stripped, "gap")) {
            // An invalid gap is consumed all the same, and a later gap line may still give one.
            if (contains(GAP_CLASSES, *gap)) marker.gap = std::move(*gap);
        } else if (auto value = route ? std::nullopt : directive_value(stripped, "route")) {
            route = std::move(*value);
        } else {
            break;
        }
        rest = tail;
    }
    if (route && contains(stage.bounce_to, *route)) {
        marker.destination = *route;
    } else if (stage.bounce_to.size() == 1) {
        marker.destination = std::string(stage.bounce_to.front());
    }
    marker.artifact = _normalize_artifact(rest);
    return marker;
}

std::vector<std::string> named_artifacts(std::string_view root, std::string_view text) {
    std::vector<std::string> accepted;
    const std::string base = paths::realpath(root);
    // The closing slash keeps a sibling out: with base "/work/app", "/work/app-old/x" must not
    // pass the prefix test. For "/" a second slash would match nothing.
    const std::string inside = base == "/" ? base : base + "/";
    for (const regex::Match& match : artifact_path_pattern().finditer(text)) {
        const std::string relative = match.str();
        // Duplicates are judged by spelling, so "docs/design/a.md" and "docs/design/./a.md" can
        // both be accepted for one file.
        if (has_dotdot_part(relative) || std::ranges::find(accepted, relative) != accepted.end()) continue;
        const std::string candidate = paths::realpath(paths::join(base, relative));
        if (candidate.starts_with(inside) && files::is_file(candidate)) accepted.push_back(relative);
    }
    return accepted;
}

std::set<std::string> named_artifact_paths(std::string_view root, const Instance& instance,
                                           std::string_view exclude_role) {
    std::set<std::string> artifacts;
    const std::string dir = session_marker_dir(root, instance);
    for (const std::string& name : files::list_dir(dir)) {
        const bool done = name.ends_with(".done");
        if (!done && !name.ends_with(".blocked")) continue;
        // 5 and 8 are the lengths of ".done" and ".blocked": "qa.blocked" has 10 characters and
        // leaves "qa".
        const std::string role = name.substr(0, name.size() - (done ? 5 : 8));
        const Stage* stage = find_stage(role);
        if (role == exclude_role || stage == nullptr) continue;
        if (auto artifact = marker_artifact(dir + "/" + name, *stage, done)) {
            artifacts.insert(std::move(*artifact));
        }
    }
    return artifacts;
}

}  // namespace zembrel::state
