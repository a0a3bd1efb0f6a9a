/*
 * Turns the role sections of a call into one line of text. _format_progress() joins the
 * breadcrumb, the stage position, the elapsed seconds and the verb into a prefix, then spends what
 * is left of the line's limit on the newest event of the live role. The caller owns the sections
 * and changes them through RoleSection and Sections; the formatting functions only read them. The
 * stage chain is read from the pipeline once and kept.
 */
#include "zembrel/mcp/progress.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::mcp {

namespace {

// An emoji with U+FE0F counts as two code points, so it takes two places of the line's limit.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> ROLE_EMOJI{{
    {"chief", "\U0001F9ED"},
    {"conductor", "\U0001F3BC"},
    {"principal", "\U0001F3DB\uFE0F"},
    {"planner", "\U0001F5FA\uFE0F"},
    {"researcher", "\U0001F50E"},
    {"analyst", "\U0001F9EA"},
    {"implementer", "\U0001F6E0\uFE0F"},
    {"reviewer", "\U0001F9D0"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> KIND_GLYPHS{{
    {"text", "\U0001F4AD"},
    {"tool", "\U0001F527"},
    {"result", "\U0001F4C4"},
    {"done", "\u2705"},
}};

constexpr std::string_view OTHER_GLYPH = "\u00b7";
constexpr std::string_view LIVE_MARK = "\u25cf";
constexpr std::string_view DONE_MARK = "\u2713";
constexpr std::string_view SEPARATOR = " \u00b7 ";
constexpr std::string_view ELLIPSIS = "\u2026";

struct RoleVerbs {
    std::string_view role;
    std::array<std::string_view, 3> verbs;
};

// A role's own verbs come before the shared ones in the pool of _verb(), which picks by index:
// reordering either list changes which verb is shown when.
constexpr std::array<RoleVerbs, 8> ROLE_VERBS{{
    {"chief", {"Delegating", "Triaging", "Dispatching"}},
    {"conductor", {"Baton-waving", "Sequencing", "Herding"}},
    {"principal", {"Deliberating", "Architecting", "Weighing"}},
    {"planner", {"Scheming", "Outlining", "Plotting"}},
    {"researcher", {"Sleuthing", "Spelunking", "Excavating"}},
    {"analyst", {"Ruminating", "Dissecting", "Pinning down"}},
    {"implementer", {"Hammering", "Wiring", "Welding"}},
    {"reviewer", {"Nitpicking", "Squinting", "Kicking tires"}},
}};

constexpr std::array<std::string_view, 8> SHARED_VERBS{"Clauding", "Actioning", "Percolating", "Noodling",
                                                       "Fibbergibbiting", "Zhuzhing", "Whirring", "Cogitating"};

}  // namespace

std::string_view role_emoji(std::string_view role) {
    for (const auto& [name, emoji] : ROLE_EMOJI) {
        if (name == role) return emoji;
    }
    return DEFAULT_ROLE_EMOJI;
}

std::string_view kind_glyph(std::string_view kind) {
    for (const auto& [name, glyph] : KIND_GLYPHS) {
        if (name == kind) return glyph;
    }
    return OTHER_GLYPH;
}

// Takes the event by value, so the caller can move it in. Trimming from the front keeps the newest
// event at the back, where _format_progress() reads it.
void RoleSection::add_event(headless::Rendering event) {
    events.push_back(std::move(event));
    while (events.size() > PROGRESS_HISTORY_LINES) events.pop_front();
}

// The section keeps its place in Sections, so the breadcrumb order does not change when a role is
// watched again.
void RoleSection::reopen(double started_at) {
    started = started_at;
    ended.reset();
    events.clear();
}

// The pointer leads into the vector's storage: put_last() can shift or reallocate the entries, so
// look the role up again afterwards.
RoleSection* Sections::find(std::string_view role) {
    for (auto& [name, section] : entries_) {
        if (name == role) return &section;
    }
    return nullptr;
}

const RoleSection* Sections::find(std::string_view role) const {
    for (const auto& [name, section] : entries_) {
        if (name == role) return &section;
    }
    return nullptr;
}

// Erasing before appending keeps one entry per role. `role` must not refer to a name stored in
// entries_, since the erase runs before it is copied.
RoleSection& Sections::put_last(const std::string& role, RoleSection section) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == role; });
    entries_.emplace_back(role, std::move(section));
    return entries_.back().second;
}

// Follows next_role until there is none, it is empty or it is already in the chain, so a pipeline
// that loops back still ends. The role is added before its stage is looked up: one without a stage
// is listed and ends the chain.
std::vector<std::string> _main_stages() {
    std::vector<std::string> chain;
    std::optional<std::string> current = "researcher";
    while (current && !current->empty() && std::find(chain.begin(), chain.end(), *current) == chain.end()) {
        chain.push_back(*current);
        const state::Stage* stage = state::find_stage(*current);
        current = stage && stage->next_role ? std::optional<std::string>(std::string(*stage->next_role)) : std::nullopt;
    }
    return chain;
}

const std::vector<std::string>& MAIN_STAGES() {
    static const std::vector<std::string> stages = _main_stages();
    return stages;
}

// Counts from 1: the third role of a chain of five gives "3/5".
std::string _stage_position(const std::optional<std::string>& role) {
    if (!role) return "";
    const std::vector<std::string>& stages = MAIN_STAGES();
    const auto found = std::find(stages.begin(), stages.end(), *role);
    if (found == stages.end()) return "";
    return std::to_string(found - stages.begin() + 1) + "/" + std::to_string(stages.size());
}

std::string _breadcrumb(const Sections& sections, const std::optional<std::string>& live_role) {
    std::string crumb;
    for (const auto& [role, section] : sections.entries()) {
        if (!crumb.empty()) crumb += ' ';
        crumb += role_emoji(role);
        // A live role whose section has ended gets the done mark too; without a live role every
        // mark is DONE_MARK.
        crumb += live_role && *live_role == role && !section.ended ? LIVE_MARK : DONE_MARK;
    }
    return crumb;
}

// Picks by 4-second ticks plus the sum of the role's code points, so the same role and time give
// the same verb. For "planner" after 9 s: 2 ticks + 752 = 754, and 754 % 11 = 6, which is
// "Noodling". An unknown role draws on the 8 shared verbs alone.
std::string _verb(std::string_view role, double elapsed) {
    std::vector<std::string_view> pool;
    for (const RoleVerbs& entry : ROLE_VERBS) {
        if (entry.role == role) pool.assign(entry.verbs.begin(), entry.verbs.end());
    }
    pool.insert(pool.end(), SHARED_VERBS.begin(), SHARED_VERBS.end());
    // A negative elapsed time counts as 0; a negative tick would give a negative remainder and an
    // index outside the pool.
    long long tick = static_cast<long long>(std::floor(std::max(elapsed, 0.0) / VERB_ROTATE_SECONDS));
    for (const char32_t point : pyfmt::decode_utf8(role)) tick += static_cast<long long>(point);
    return std::string(pool[static_cast<std::size_t>(tick % static_cast<long long>(pool.size()))]);
}

std::size_t code_point_count(std::string_view text) { return pyfmt::decode_utf8(text).size(); }

// Cutting decoded code points cannot split a UTF-8 sequence; text that fits is returned byte for
// byte.
std::string cut_code_points(std::string_view text, std::size_t limit) {
    std::u32string points = pyfmt::decode_utf8(text);
    if (points.size() <= limit) return std::string(text);
    points.resize(limit);
    return pyfmt::encode_utf8(points);
}

std::string _format_progress(const Sections& sections, const std::optional<std::string>& live_role, double now) {
    if (sections.empty()) return std::string(ELLIPSIS);
    const std::string crumb = _breadcrumb(sections, live_role);
    const RoleSection* live = live_role && !live_role->empty() ? sections.find(*live_role) : nullptr;
    std::string prefix;
    const headless::Rendering* event = nullptr;
    // An unknown or ended live role shows "idle" and no event, even if its section still holds
    // some.
    if (live == nullptr || live->ended) {
        prefix = crumb + std::string(SEPARATOR) + "idle";
    } else {
        const double elapsed = now - live->started;
        const std::string head = *live_role + std::string(SEPARATOR) + pyfmt::fixed(elapsed, 0) + "s" +
                                 std::string(SEPARATOR) + _verb(*live_role, elapsed) + std::string(ELLIPSIS);
        const std::string position = _stage_position(live_role);
        prefix = crumb + std::string(SEPARATOR) + (position.empty() ? "" : position + std::string(SEPARATOR)) + head;
        if (!live->events.empty()) event = &live->events.back();
    }
    if (event == nullptr) return cut_code_points(prefix, PROGRESS_LINE_MAX);
    const std::string_view glyph = kind_glyph(event->kind);
    // Signed arithmetic, because a long prefix can make the budget negative. With a prefix of 60,
    // separator, glyph and blank take 5 and leave 95; a text of 120 is then cut to 94 plus the
    // ellipsis, 160 in all.
    const long long budget = static_cast<long long>(PROGRESS_LINE_MAX) - static_cast<long long>(code_point_count(prefix)) -
                             static_cast<long long>(code_point_count(std::string(SEPARATOR) + std::string(glyph) + " "));
    // One place would hold only the ellipsis, so the event is left out.
    if (budget <= 1) return cut_code_points(prefix, PROGRESS_LINE_MAX);
    std::string text = event->text;
    if (code_point_count(text) > static_cast<std::size_t>(budget)) {
        text = cut_code_points(text, static_cast<std::size_t>(budget - 1)) + std::string(ELLIPSIS);
    }
    return prefix + std::string(SEPARATOR) + std::string(glyph) + " " + text;
}

}  // namespace zembrel::mcp
