#include "zembrel/state/panestate.hpp"

#include <array>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "zembrel/state/store.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::state::panestate {

namespace {

constexpr std::array<std::string_view, 4> VERDICTS{"busy", "idle", "unknown", "dead"};
constexpr std::array<std::string_view, 3> SOURCES{"turn-hook", "screen", "none"};

template <std::size_t N>
bool one_of(const nlohmann::json& value, const std::array<std::string_view, N>& names) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(names.begin(), names.end(), text) != names.end();
}

}  // namespace

std::string PaneState::describe() const {
    std::string text = verdict + " (" + source;
    if (detail && !detail->empty()) text += ": " + *detail;
    return text + ")";
}

bool stall_suppressed(const PaneState& state) { return state.verdict == "busy" && state.semantic(); }

bool blind_stop(const PaneState& state) {
    return state.verdict == "idle" && state.semantic() && state.detail == NO_MARKER;
}

void record(std::string_view root, const state::Instance& instance, const RecordOptions& options,
            clock::Clock& clock) {
    const std::string path = state::turn_marker_path(root, options.role, instance);
    std::string line = "{\"verdict\": " + json_out::quote(options.verdict) + ", \"source\": " +
                       json_out::quote(options.source) + ", \"at\": " + pyfmt::float_repr(clock.wall()) +
                       ", \"detail\": " + (options.detail ? json_out::quote(*options.detail) : "null") + "}\n";
    try {
        // Replaced whole and never through a link, so a reader sees the old record or the new one.
        // Not synced: this runs at every turn of every agent, and a record lost in a crash only
        // means the pane's state reads as unknown until its next turn.
        state::make_state_dirs(paths::dirname(path));
        files::atomic_write(path, line,
                            {.keep_mode = false, .mode = STATE_FILE_MODE, .follow_symlink = false, .durable = false});
    } catch (const OsError& error) {
        const log::Logger logger("zembrel.panestate");
        if (logger.enabled_for(log::Level::debug)) {
            logger.debug("Could not record turn state for '" + options.role + "' at " + path + ": " + error.what());
        }
    }
}

PaneState read(std::string_view root, const state::Instance& instance, const ReadOptions& options) {
    std::optional<std::string> content;
    try {
        content = files::read_text(state::turn_marker_path(root, options.role, instance));
    } catch (const std::exception&) {
        return UNKNOWN;
    }
    if (!content) return UNKNOWN;
    const nlohmann::json record = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) return UNKNOWN;
    const auto field = [&](const char* key) { return record.contains(key) ? record.at(key) : nlohmann::json(); };
    const nlohmann::json verdict = field("verdict");
    const nlohmann::json source = field("source");
    const nlohmann::json at = field("at");
    // A boolean is no time, though JSON readers elsewhere might take it as 0 or 1.
    if (!one_of(verdict, VERDICTS) || !one_of(source, SOURCES) || !at.is_number()) return UNKNOWN;
    const double at_seconds = at.get<double>();
    const double now = options.now.value_or(clock::real().wall());
    if (now - at_seconds >= options.stale_after_seconds) return UNKNOWN;
    const nlohmann::json detail = field("detail");
    std::optional<std::string> detail_text;
    if (detail.is_string() && !detail.get_ref<const std::string&>().empty()) detail_text = detail.get<std::string>();
    return {verdict.get<std::string>(), source.get<std::string>(), at_seconds, detail_text};
}

std::optional<std::string> unreadable(std::string_view root, const state::Instance& instance, std::string_view role) {
    try {
        (void)files::read_text(state::turn_marker_path(root, role, instance));
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

namespace {

// The last `bytes` bytes of `text` (fewer, so as to begin on a whole UTF-8 sequence).
std::string_view end_of(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t start = text.size() - bytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

nlohmann::json read_prompts(std::string_view root, const state::Instance& instance, std::string_view role,
                            bool& found) {
    found = false;
    std::optional<std::string> content;
    try {
        content = files::read_text(prompts_path(root, role, instance));
    } catch (const std::exception&) {
        return nlohmann::json::array();
    }
    if (!content) return nlohmann::json::array();
    found = true;
    nlohmann::json record = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
    return record.is_array() ? record : nlohmann::json::array();
}

}  // namespace

std::string prompts_path(std::string_view root, std::string_view role, const state::Instance& instance) {
    return paths::join(state::session_marker_dir(root, instance), std::string(role) + ".prompts");
}

void record_prompt(std::string_view root, const state::Instance& instance, std::string_view role,
                   const std::optional<std::string_view>& prompt, clock::Clock& clock) {
    const std::string path = prompts_path(root, role, instance);
    try {
        bool found = false;
        nlohmann::json prompts = read_prompts(root, instance, role, found);
        nlohmann::json entry = nlohmann::json::object();
        entry["at"] = clock.wall();
        if (prompt) {
            entry["end"] = std::string(end_of(pyfmt::collapse_whitespace(*prompt), PROMPT_END_KEPT));
        } else {
            entry["end"] = nullptr;
        }
        prompts.push_back(std::move(entry));
        if (prompts.size() > PROMPTS_KEPT) prompts.erase(prompts.begin(), prompts.end() - PROMPTS_KEPT);
        // As the turn record: replaced whole, never through a link, not synced.
        state::make_state_dirs(paths::dirname(path));
        files::atomic_write(path, json_out::dump(prompts) + "\n",
                            {.keep_mode = false, .mode = STATE_FILE_MODE, .follow_symlink = false, .durable = false});
    } catch (const std::exception& error) {
        const log::Logger logger("zembrel.panestate");
        if (logger.enabled_for(log::Level::debug)) {
            logger.debug("Could not record the prompt taken by '" + std::string(role) + "' at " + path + ": " +
                         error.what());
        }
    }
}

PromptTaken prompt_taken_since(std::string_view root, const state::Instance& instance, std::string_view role,
                               double since, std::string_view text) {
    bool found = false;
    const nlohmann::json prompts = read_prompts(root, instance, role, found);
    if (!found) return PromptTaken::unknown;
    const std::string sent = pyfmt::collapse_whitespace(text);
    const std::string_view wanted = end_of(sent, PROMPT_MATCH_BYTES);
    for (const nlohmann::json& entry : prompts) {
        if (!entry.is_object()) continue;
        const auto at = entry.find("at");
        if (at == entry.end() || !at->is_number() || at->get<double>() <= since) continue;
        const auto end = entry.find("end");
        if (end == entry.end() || end->is_null()) return PromptTaken::this_text;
        // Held anywhere, not only at its end: a leftover of the tool's that a later send was
        // pasted behind went out in front of that send's text.
        if (end->is_string() && end->get_ref<const std::string&>().find(wanted) != std::string::npos) {
            return PromptTaken::this_text;
        }
    }
    return PromptTaken::other;
}

}  // namespace zembrel::state::panestate
