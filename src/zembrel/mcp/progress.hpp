// The progress line of a dispatch or follow call: one line per update, built from the role
// sections the call has followed: a breadcrumb of every role (its emoji and a mark), the live
// role's place in the main pipeline, how long it has worked, a rotating activity verb and the
// newest event of its worker, held to 160 code points. The role emoji and event glyphs serve the
// hub status line too. Pure functions; lengths count code points.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/headless/render.hpp"

namespace zembrel::mcp {

inline constexpr std::size_t PROGRESS_LINE_MAX = 160;
inline constexpr std::size_t PROGRESS_HISTORY_LINES = 4;
inline constexpr double VERB_ROTATE_SECONDS = 4.0;
inline constexpr std::string_view DEFAULT_ROLE_EMOJI = "\U0001F916";

// A role's emoji (three carry the variation selector U+FE0F), DEFAULT_ROLE_EMOJI for others.
std::string_view role_emoji(std::string_view role);
// The glyph of a rendered event's kind ("text", "tool", "result", "done"); "·" for others.
std::string_view kind_glyph(std::string_view kind);

// One role a call has followed.
struct RoleSection {
    double started = 0;            // when it last became the watched role (call clock)
    std::optional<double> ended{};  // when another role took over
    std::deque<headless::Rendering> events{};  // newest last, at most PROGRESS_HISTORY_LINES

    explicit RoleSection(double started_at) : started(started_at) {}
    // Appends an event, dropping the oldest of a full history.
    void add_event(headless::Rendering event);
    // Open again from `started_at`, with no events.
    void reopen(double started_at);
};

// Role sections in the order they were first followed (the breadcrumb's order).
class Sections {
public:
    bool empty() const { return entries_.empty(); }
    const std::vector<std::pair<std::string, RoleSection>>& entries() const { return entries_; }
    RoleSection* find(std::string_view role);
    const RoleSection* find(std::string_view role) const;
    // Adds a section at the end (or replaces the role's and moves it there).
    RoleSection& put_last(const std::string& role, RoleSection section);

private:
    std::vector<std::pair<std::string, RoleSection>> entries_;
};

// The main chain: from "researcher" along the pipeline's next roles, each role once.
std::vector<std::string> _main_stages();
const std::vector<std::string>& MAIN_STAGES();

// "<n>/<length>" of a main-chain role; "" for any other role and for none.
std::string _stage_position(const std::optional<std::string>& role);
// "<emoji><mark>" per section, joined by blanks: "●" for the open live role, "✓" for the rest.
std::string _breadcrumb(const Sections& sections, const std::optional<std::string>& live_role);
// The activity verb of `role` after `elapsed` seconds (a new one every 4 s).
std::string _verb(std::string_view role, double elapsed);
// The whole line; "…" for no sections.
std::string _format_progress(const Sections& sections, const std::optional<std::string>& live_role, double now);

// The first `limit` code points of `text`.
std::string cut_code_points(std::string_view text, std::size_t limit);
std::size_t code_point_count(std::string_view text);

}  // namespace zembrel::mcp
