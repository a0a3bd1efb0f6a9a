/*
 * Keeps deferrals in an append-only ledger of one JSON object per line. An entry is never edited:
 * resolving it appends a second kind of line that names its id, and the reader joins the two when
 * it loads the file. Loading is lenient, so a line that cannot be used is skipped and the rest
 * still count. The lookup by slug runs the same reader over the ledgers found in the project's
 * session directories.
 */
#include "zembrel/state/deferrals.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"
#include "zembrel/support/uuid.hpp"

namespace zembrel::state::deferrals {

namespace {

using Json = nlohmann::ordered_json;

void append_to_ledger(std::string_view root, const Instance& instance, std::string_view line) {
    // Owner-only, like everything under the state home, even when this is its first file.
    state::append_state_record(deferrals_ledger_path(root, instance), line);
}

std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : json_values::py_str(value);
}

// The entry a parsed line holds; none when a required member is missing or "ts" is no number.
std::optional<Entry> entry_of(const Json& object) {
    for (const char* key : {"role", "kind", "summary", "pointer"}) {
        if (!object.contains(key)) return std::nullopt;
    }
    double ts = 0.0;
    // A missing "ts" leaves 0.0, while one that cannot be read as a number drops the whole entry.
    if (object.contains("ts")) {
        try {
            ts = json_values::to_real(object.at("ts"));
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    Entry entry{.role = text_of(object.at("role")),
                .kind = text_of(object.at("kind")),
                .summary = text_of(object.at("summary")),
                .pointer = text_of(object.at("pointer")),
                .ts = ts};
    // A null "gap" reads like a missing one; the writer puts null when there is none.
    if (object.contains("gap") && !object.at("gap").is_null()) entry.gap = text_of(object.at("gap"));
    // An id that is not text can never be matched by a retraction, so it is kept as none.
    if (object.contains("id") && object.at("id").is_string()) entry.id = object.at("id").get<std::string>();
    return entry;
}

}  // namespace

std::string _normalize_summary(std::string_view text) { return pyfmt::collapse_whitespace(text); }

std::string _entry_line(std::string_view id, const NewEntry& entry, double ts) {
    Json object = Json::object();
    object["id"] = std::string(id);
    object["role"] = entry.role;
    object["kind"] = entry.kind;
    object["summary"] = _normalize_summary(entry.summary);
    object["pointer"] = entry.pointer;
    object["ts"] = ts;
    object["gap"] = entry.gap ? Json(*entry.gap) : Json(nullptr);
    return json_out::dump(object, json_out::Style::spaced) + "\n";
}

std::string append_entry(std::string_view root, const Instance& instance, const NewEntry& entry, clock::Clock& clock) {
    // The first group of the UUID's text: eight hex digits, the whole id a retraction must name.
    const std::string id = uuid::uuid4().substr(0, 8);
    append_to_ledger(root, instance, _entry_line(id, entry, clock.wall()));
    return id;
}

void resolve_entry(std::string_view root, const Instance& instance, std::string_view entry_id, clock::Clock& clock) {
    Json object = Json::object();
    // The id is not looked up first: a retraction that names no entry is written too and has no
    // effect on reading.
    object["resolves"] = std::string(entry_id);
    object["ts"] = clock.wall();
    append_to_ledger(root, instance, json_out::dump(object, json_out::Style::spaced) + "\n");
}

std::vector<Entry> _read_ledger_file(const std::string& path) {
    if (!files::is_file(path)) return {};
    const std::optional<std::string> text = files::read_text(path);
    if (!text) return {};
    std::vector<Entry> entries;
    std::set<std::string, std::less<>> retracted;
    for (const std::string_view raw : strings::lines(*text)) {
        // One undecodable line must not hide every later entry, so it is skipped like bad JSON.
        if (pyfmt::decode_replace(raw) != raw) continue;
        const std::string line = pyfmt::strip(raw);
        if (line.empty()) continue;
        // Bad JSON gives a discarded value instead of an exception; it is not an object, so the
        // next test skips it.
        const Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!value.is_object()) continue;
        // Tested before the entry members, so a line with "resolves" is never an entry, even when
        // its value is not text and it retracts nothing.
        if (value.contains("resolves")) {
            if (value.at("resolves").is_string()) retracted.insert(value.at("resolves").get<std::string>());
            continue;
        }
        if (std::optional<Entry> entry = entry_of(value)) entries.push_back(std::move(*entry));
    }
    // Done after the last line, so the order of an entry and its retraction does not matter. An
    // entry with id "ab12cd34" and a line {"resolves": "ab12cd34"} give one entry, marked
    // resolved; it stays in the result.
    for (Entry& entry : entries) {
        if (entry.id && retracted.contains(*entry.id)) entry.resolved = true;
    }
    return entries;
}

std::vector<Entry> read_ledger(std::string_view root, const Instance& instance) {
    return _read_ledger_file(deferrals_ledger_path(root, instance));
}

std::vector<std::string> _session_ledger_paths(std::string_view root) {
    const std::string sessions = session_marker_dir(root, std::nullopt) + "/" + std::string(SESSION_DIR);
    std::vector<std::string> found;
    for (const std::string& name : session_names(session_marker_dir(root, std::nullopt))) {
        const std::string ledger = sessions + "/" + name + "/deferrals.jsonl";
        // Like a shell pattern, the ledger must merely exist; a directory of that name reads empty.
        struct stat info{};
        if (::stat(ledger.c_str(), &info) == 0) found.push_back(ledger);
    }
    return found;
}

std::vector<Entry> find_ledger_entries_for_slug(std::string_view root, std::string_view slug) {
    std::vector<Entry> kept;
    for (const std::string& path : _session_ledger_paths(root)) {
        for (Entry& entry : _read_ledger_file(path)) {
            // A plain substring test: the slug "auth" also matches a pointer with "auth-v2", and
            // an empty slug matches every entry. Resolved entries are kept too, with their mark
            // set.
            if (entry.pointer.find(slug) != std::string::npos) kept.push_back(std::move(entry));
        }
    }
    return kept;
}

}  // namespace zembrel::state::deferrals
