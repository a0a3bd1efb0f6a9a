// The hand-off markers agents leave when they end a turn: "<role>.done" (work finished, goes on)
// and "<role>.blocked" (work goes back upstream), in the session directory.
//
// A marker is a few leading directive lines "name: value" (names of the marker's own kind only,
// exact case, each at most once), then free text: the artifact text, with its white space
// collapsed to single blanks. The parsers are total: any bytes give a result, never an error;
// what does not fit the grammar becomes artifact text, and a route that is not allowed only
// changes the destination.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/state/pipeline.hpp"
#include "zembrel/state/paths.hpp"

namespace zembrel::state {

// Directive names and values in the order the marker gives them.
struct Directives {
    std::vector<std::pair<std::string, std::string>> entries;

    // The value given for `name`, or nullptr.
    const std::string* find(std::string_view name) const;
    bool operator==(const Directives&) const = default;
};

struct DoneMarker {
    // The allowed `route:` target, else the stage's next role; none when neither applies.
    std::optional<std::string> destination;
    std::string artifact;
    bool operator==(const DoneMarker&) const = default;
};

struct BlockedMarker {
    // The `route:` target when it is a bounce target, else the only bounce target; else none.
    std::optional<std::string> destination;
    // One of GAP_CLASSES, or none.
    std::optional<std::string> gap;
    std::string artifact;
    bool operator==(const BlockedMarker&) const = default;
};

// The directive block of a ".done" marker: every name of DONE_DIRECTIVES and RETIRED_DIRECTIVES
// found ("budget" included), in the order met.
Directives parse_done_directives(std::string_view content);

// Destination and artifact text of a ".done" marker of the role whose stage is `stage`.
DoneMarker parse_done_marker(std::string_view content, const Stage& stage);

// Destination, gap class and artifact text of a ".blocked" marker ("gap:" and "route:" lines).
BlockedMarker parse_blocked_marker(std::string_view content, const Stage& stage);

// The artifact paths (under APPROVED_ARTIFACT_DIRS) that `text` names and that are regular files
// inside the project `root` once every symbolic link is resolved; as written, in order of first
// appearance, each once. A path with a ".." part is never taken.
std::vector<std::string> named_artifacts(std::string_view root, std::string_view text);

// The artifact texts of the session's ".done" and ".blocked" markers of pipeline roles other than
// `exclude_role`. Markers that cannot be read, are not UTF-8, or have no artifact text add
// nothing; a session directory that cannot be listed gives the empty set.
std::set<std::string> named_artifact_paths(std::string_view root, const Instance& instance,
                                           std::string_view exclude_role);

// The directive block for `names` (each at most once, at most names.size() lines) and the rest
// of the content after it.
std::pair<Directives, std::string> _parse_leading_directives(std::string_view content,
                                                             std::span<const std::string_view> names);

// `text` with every run of white space made one blank, and none at either end.
std::string _normalize_artifact(std::string_view text);

}  // namespace zembrel::state
