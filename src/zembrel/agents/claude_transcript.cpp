#include "zembrel/agents/claude_transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "zembrel/agents/claude_config.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_in.hpp"
#include "zembrel/support/json_scan.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/log.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::agents {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kChunkBytes = 1 << 20;
constexpr std::size_t kLeastChunkBytes = 4096;

log::Logger transcript_logger() { return log::Logger("zembrel.agents.claude"); }

bool is_session_id(std::string_view id) {
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// "<projects>/<sub>/<file>" for every subdirectory <sub> that holds an entry `file`, by <sub> name.
std::vector<std::string> matches_in(const std::string& projects, const std::string& file) {
    std::vector<std::string> subdirs = files::list_dir(projects);
    std::sort(subdirs.begin(), subdirs.end());
    std::vector<std::string> found;
    for (const std::string& sub : subdirs) {
        const std::string candidate = paths::join(projects, sub, file);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) == 0) found.push_back(candidate);
    }
    return found;
}

// Merges the calls of a slice in the order their keys first appear; a later line of a call wins.
class CallTable {
public:
    std::size_t size() const { return calls_.size(); }
    void put(Usage usage) {
        const auto [it, inserted] = index_.try_emplace(usage.message_id, calls_.size());
        if (inserted) {
            calls_.push_back(std::move(usage));
        } else {
            calls_[it->second] = std::move(usage);
        }
    }
    std::vector<Usage> take() { return std::move(calls_); }

private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<Usage> calls_;
};

std::int64_t count_of(const Json& usage, const char* key) {
    const auto it = usage.find(key);
    if (it == usage.end() || json_values::is_empty(*it)) return 0;
    return json_values::to_integer(*it);
}

const Json* object_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

// False only for a line that cannot be a model call, told without parsing it: most of a turn's
// bytes are tool results and prompts, and parsing each into a document was most of a Stop's work.
// A call's line names "assistant" and "usage" between quotes; JSON can spell their letters only
// as themselves or as escapes \u0061..\u0075, so a line holding an escape \u006X or \u007X is
// parsed whatever it names.
bool may_carry_usage(std::string_view line) {
    if (line.find(R"("usage")") != std::string_view::npos && line.find(R"("assistant")") != std::string_view::npos) {
        return true;
    }
    for (std::size_t at = line.find("\\u00"); at != std::string_view::npos; at = line.find("\\u00", at + 1)) {
        if (at + 4 < line.size() && (line[at + 4] == '6' || line[at + 4] == '7')) return true;
    }
    return false;
}

// False for the agent's own stand-in replies ("<synthetic>"), which no model was paid for.
bool counts_for(std::string_view model_id) { return model_id.empty() || model_id.front() != '<'; }

// One model call of a line: its model, its id and uuid members when present, and its usage.
void add_call(CallTable& calls, const std::string& path, const std::string& model_id, const Json* id, const Json* uuid,
              const Json& usage) {
    if (!counts_for(model_id)) return;
    std::string key;
    if (id && !json_values::is_empty(*id)) {
        key = json_values::py_str(*id);
    } else if (uuid && !json_values::is_empty(*uuid)) {
        key = json_values::py_str(*uuid);
    } else {
        key = std::to_string(calls.size());
    }
    try {
        calls.put(Usage{key, model_id, count_of(usage, "input_tokens"), count_of(usage, "output_tokens"),
                        count_of(usage, "cache_read_input_tokens"), count_of(usage, "cache_creation_input_tokens")});
    } catch (const Error& error) {
        transcript_logger().warning(pyfmt::format("Skipping a transcript line of '%s' whose token count is not an integer: %s",
                                       {path, error.what()}));
    }
}

// A member as the walk found it (the last one of its name, as a parser keeps it).
struct Found {
    bool present = false;
    json_scan::Kind kind = json_scan::Kind::null;
    std::string_view raw{};
    bool escaped = false;
    void take(const json_scan::Member& member) { *this = Found{true, member.kind, member.raw, member.escaped}; }
    bool is(json_scan::Kind wanted) const { return present && kind == wanted; }
    // The member's value as the parser gives it.
    Json value() const {
        if (kind != json_scan::Kind::string) return json_in::parse<Json>(raw);
        return json_in::parse<Json>(std::string_view(raw.data() - 1, raw.size() + 2));
    }
};

// A call's key when its id, or else its uuid, is a text without escapes, null or absent (as
// add_call makes it); none when only the parsed value can tell.
std::optional<std::string> plain_key(const Found& id, const Found& uuid, std::size_t calls_so_far) {
    for (const Found* found : {&id, &uuid}) {
        if (!found->present || found->kind == json_scan::Kind::null) continue;
        if (found->kind != json_scan::Kind::string || found->escaped) return std::nullopt;
        if (!found->raw.empty()) return std::string(found->raw);
    }
    return std::to_string(calls_so_far);
}

// The token counts of a call, in Usage's order.
using Counts = std::array<std::int64_t, 4>;

// A usage object's counts when each is absent, null or a plain non-negative integer (as the
// agent writes them) and named once; none when only the parsed value can tell (count_of).
std::optional<Counts> plain_counts(std::string_view usage) {
    static constexpr std::array<std::string_view, 4> names{"input_tokens", "output_tokens", "cache_read_input_tokens",
                                                           "cache_creation_input_tokens"};
    Counts counts{};
    std::array<bool, 4> seen{};
    json_scan::ObjectReader reader(usage);
    json_scan::Member member;
    while (reader.next(member)) {
        const auto named = std::find(names.begin(), names.end(), member.key);
        if (named == names.end()) continue;
        const auto at = static_cast<std::size_t>(named - names.begin());
        if (seen[at]) return std::nullopt;
        seen[at] = true;
        if (member.kind == json_scan::Kind::null) continue;
        if (member.kind != json_scan::Kind::number || member.raw.front() == '-' ||
            !json_scan::is_integer_literal(member.raw)) {
            return std::nullopt;
        }
        const char* end = member.raw.data() + member.raw.size();
        const auto [stop, error] = std::from_chars(member.raw.data(), end, counts[at]);
        if (error != std::errc() || stop != end) return std::nullopt;
    }
    if (!reader.valid()) return std::nullopt;
    return counts;
}

// Reads a line by walking its members, parsing only the few values a call needs: an assistant
// line carries the model's whole answer, tool inputs included. False when only a parse of the
// whole line can judge it: the walk refused it (the parser reads some texts the walk does not, a
// lone surrogate repaired), it holds a literal the walk takes and the parser refuses (NaN,
// Infinity), or a name it compares is written with escapes.
bool walked_line(std::string_view line, CallTable& calls, const std::string& path) {
    if (line.find("NaN") != std::string_view::npos || line.find("Infinity") != std::string_view::npos) return false;
    json_scan::ObjectReader entry(line);
    json_scan::Member member;
    Found type, message, uuid;
    while (entry.next(member)) {
        if (member.key == "type") {
            type.take(member);
        } else if (member.key == "message") {
            message.take(member);
        } else if (member.key == "uuid") {
            uuid.take(member);
        }
    }
    if (!entry.valid()) return false;
    if (!type.is(json_scan::Kind::string) || !message.is(json_scan::Kind::object)) return true;
    if (type.escaped) return false;
    if (type.raw != "assistant") return true;
    json_scan::ObjectReader fields(message.raw);
    Found id, model, usage;
    while (fields.next(member)) {
        if (member.key == "id") {
            id.take(member);
        } else if (member.key == "model") {
            model.take(member);
        } else if (member.key == "usage") {
            usage.take(member);
        }
    }
    if (!fields.valid()) return false;
    if (!usage.is(json_scan::Kind::object) || !model.is(json_scan::Kind::string)) return true;
    if (model.escaped) return false;
    if (const std::optional<std::string> key = plain_key(id, uuid, calls.size())) {
        if (const std::optional<Counts> counts = plain_counts(usage.raw)) {
            if (counts_for(model.raw)) {
                calls.put(Usage{*key, std::string(model.raw), (*counts)[0], (*counts)[1], (*counts)[2], (*counts)[3]});
            }
            return true;
        }
    }
    const Json usage_value = usage.value();
    const std::optional<Json> id_value = id.present ? std::optional<Json>(id.value()) : std::nullopt;
    const std::optional<Json> uuid_value = uuid.present ? std::optional<Json>(uuid.value()) : std::nullopt;
    add_call(calls, path, std::string(model.raw), id_value ? &*id_value : nullptr, uuid_value ? &*uuid_value : nullptr,
             usage_value);
    return true;
}

// One transcript line: a model call, or nothing when the line does not count.
void read_line(std::string_view line, CallTable& calls, const std::string& path) {
    if (!may_carry_usage(line)) return;
    if (walked_line(line, calls, path)) return;
    // The agent's own writer may put a lone surrogate of the model's text out as "\ud800".
    const Json entry = json_in::parse<Json>(line);
    if (entry.is_discarded() || !entry.is_object()) return;
    const Json* message = object_member(entry, "message");
    const Json* usage = message ? object_member(*message, "usage") : nullptr;
    const auto type = entry.find("type");
    if (type == entry.end() || *type != "assistant" || !usage) return;
    const auto model = message->find("model");
    if (model == message->end() || !model->is_string()) return;
    const auto id = message->find("id");
    const auto uuid = entry.find("uuid");
    add_call(calls, path, model->get_ref<const std::string&>(), id != message->end() ? &*id : nullptr,
             uuid != entry.end() ? &*uuid : nullptr, *usage);
}

// The lines of a run of bytes that ends just before a LF: a lone CR also ends a line.
void read_lines(std::string_view bytes, CallTable& calls, const std::string& path) {
    while (true) {
        const std::size_t lf = bytes.find('\n');
        const std::size_t end = std::min(lf, bytes.substr(0, lf).find('\r'));
        read_line(bytes.substr(0, end), calls, path);
        if (end == std::string_view::npos) return;
        bytes.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<std::string> claude_transcript(const std::optional<std::string>& session_id,
                                             const std::optional<std::string>& transcript_path) {
    if (transcript_path && !transcript_path->empty() && files::is_file(*transcript_path)) return transcript_path;
    if (!session_id || !is_session_id(*session_id)) return std::nullopt;
    for (const std::string& dir : claude_config_dirs()) {
        const std::vector<std::string> found = matches_in(paths::join(dir, "projects"), *session_id + ".jsonl");
        if (!found.empty()) return found.front();
    }
    return std::nullopt;
}

std::optional<UsageSlice> claude_usage_since(const std::optional<std::string>& session_id,
                                             const std::optional<std::string>& transcript_path,
                                             std::int64_t offset) {
    const std::optional<std::string> path = claude_transcript(session_id, transcript_path);
    if (!path) return std::nullopt;
    try {
        files::Fd fd = files::open_regular(*path, O_RDONLY);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw_os_error("fstat", *path);
        const std::int64_t start = offset > st.st_size ? 0 : offset;
        if (::lseek(fd.get(), start, SEEK_SET) < 0) throw_os_error("lseek", *path);

        CallTable calls;
        std::int64_t consumed = 0;
        // One buffer, sized to what is left to read (a Stop hook usually finds a turn's lines,
        // often none, all in one read) and left uninitialised: clearing a megabyte it never fills
        // was most of a quiet stop's work, and copying each read into a second buffer touched as
        // many pages again. It grows only for a line longer than itself.
        const auto left = static_cast<std::uint64_t>(st.st_size - start);
        std::size_t capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(left + 1, kLeastChunkBytes, kChunkBytes));
        std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(capacity);
        std::size_t begin = 0;  // the bytes in [begin, filled) are read and not yet accounted for
        std::size_t filled = 0;
        while (true) {
            if (filled == capacity) {
                if (begin > 0) {
                    std::memmove(buffer.get(), buffer.get() + begin, filled - begin);
                } else {
                    std::unique_ptr<char[]> larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
                    std::memcpy(larger.get(), buffer.get(), filled);
                    buffer = std::move(larger);
                    capacity *= 2;
                }
                filled -= begin;
                begin = 0;
            }
            const ssize_t got = ::read(fd.get(), buffer.get() + filled, capacity - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw_os_error("read", *path);
            }
            if (got == 0) break;
            // The bytes before these held no LF, or they would have been accounted for.
            const std::size_t fresh_lf = std::string_view(buffer.get() + filled, static_cast<std::size_t>(got)).rfind('\n');
            filled += static_cast<std::size_t>(got);
            if (fresh_lf == std::string_view::npos) continue;
            const std::size_t end = filled - static_cast<std::size_t>(got) + fresh_lf;
            read_lines(std::string_view(buffer.get() + begin, end - begin), calls, *path);
            consumed += static_cast<std::int64_t>(end - begin) + 1;
            begin = end + 1;
            if (begin == filled) begin = filled = 0;
        }
        return UsageSlice{start + consumed, calls.take()};
    } catch (const OsError&) {
        return std::nullopt;
    }
}

}  // namespace zembrel::agents
