#include "zembrel/state/panestate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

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

// The record of the prompts the role's agent took; `found` false when there is none to go by:
// nothing at its path, or what is there is not ours to read. It is written only as a regular file,
// never through a link, so a link there is none of ours and is not followed, and neither it nor
// what is not a regular file (a directory, a fifo) is read; the next record replaces them.
nlohmann::json read_prompts(std::string_view root, const state::Instance& instance, std::string_view role,
                            bool& found) {
    const std::optional<std::string> content = state::read_state_file(prompts_path(root, role, instance));
    found = content.has_value();
    if (!content) return nlohmann::json::array();
    nlohmann::json record = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
    return record.is_array() ? record : nlohmann::json::array();
}

// Clears the way for the record at `path`: what stands there that is not a regular file nor a
// link (which the write replaces itself) is removed, a directory only when empty. A record that
// could not be read and stayed would leave every later send blind to the texts taken.
void make_way_for_record(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) return;
    if ((S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0 && errno != ENOENT) {
        throw OsError(errno, S_ISDIR(info.st_mode) ? "rmdir" : "unlink", path);
    }
}

// The prompt as the agent took it. Claude Code hands its prompt hook a paste that its input showed
// as a placeholder ("[Pasted text #1 +15 lines]") wrapped, with line breaks around it:
// "\n\n<pasted_content id=\"709b\">\n" + the paste + "\n</pasted_content id=\"709b\">\n" (the id
// differs each time). Each wrapper gives way to its paste, wherever it stands in the prompt (behind
// typed text, or one of several).
std::string without_paste_wrappers(std::string_view prompt) {
    constexpr std::string_view OPEN = "<pasted_content id=\"";
    constexpr std::string_view CLOSE = "</pasted_content id=\"";
    constexpr std::size_t LONGEST_ID = 32;
    std::string taken;
    std::size_t at = 0;  // what is left of the prompt starts here
    for (std::size_t open = prompt.find(OPEN); open != std::string_view::npos; open = prompt.find(OPEN, open + 1)) {
        const std::size_t id_at = open + OPEN.size();
        const std::size_t id_end = prompt.find("\">", id_at);
        if (id_end == std::string_view::npos) break;
        const std::string_view id = prompt.substr(id_at, id_end - id_at);
        if (id.empty() || id.size() > LONGEST_ID ||
            !std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
            continue;
        }
        const std::string close = std::string(CLOSE) + std::string(id) + "\">";
        std::size_t body = id_end + 2;
        const std::size_t close_at = prompt.find(close, body);
        if (close_at == std::string_view::npos) continue;
        // The wrapper's own line breaks: two before it, one inside each end, one after it.
        std::size_t head = open;
        for (int i = 0; i < 2 && head > at && prompt[head - 1] == '\n'; ++i) --head;
        if (body < close_at && prompt[body] == '\n') ++body;
        std::size_t body_end = close_at;
        if (body_end > body && prompt[body_end - 1] == '\n') --body_end;
        std::size_t next = close_at + close.size();
        if (next < prompt.size() && prompt[next] == '\n') ++next;
        taken.append(prompt.substr(at, head - at));
        taken.append(prompt.substr(body, body_end - body));
        at = next;
        open = next - 1;
    }
    taken.append(prompt.substr(std::min(at, prompt.size())));
    return taken;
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
            entry["end"] =
                std::string(end_of(pyfmt::collapse_whitespace(without_paste_wrappers(*prompt)), PROMPT_END_KEPT));
        } else {
            entry["end"] = nullptr;
        }
        prompts.push_back(std::move(entry));
        if (prompts.size() > PROMPTS_KEPT) prompts.erase(prompts.begin(), prompts.end() - PROMPTS_KEPT);
        // As the turn record: replaced whole, never through a link, not synced.
        state::make_state_dirs(paths::dirname(path));
        make_way_for_record(path);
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
