/*
 * Builds the JSON Lines records of a session and appends them to one file. The path is worked out
 * separately from the working directory and session id, then handed to the object, which keeps it
 * fixed with the ids that go into its records. A user prompt becomes one record and a reply
 * becomes two, each serialized whole and passed to the same append step. Nothing is held open or
 * buffered here between records, so their order in the file is the order of the calls.
 */
#include "transcript.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <random>

#include <nlohmann/json.hpp>

#include "event_log.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"

namespace fake_agent {

namespace {

using Json = nlohmann::ordered_json;

std::string config_dir() {
    // A variable that is set but empty counts as unset, so the path falls back to the home
    // directory instead of starting at "/projects".
    const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
    if (dir != nullptr && *dir != '\0') return zembrel::paths::expanduser(dir);
    return zembrel::paths::home_dir() + "/.claude";
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same `now` as the seconds, so both parts describe one instant; the remainder
    // keeps only the part below a second, 0 to 999.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

Json usage(const Tokens& tokens) {
    return Json{{"input_tokens", tokens.input},
                {"cache_creation_input_tokens", tokens.cache_write},
                {"cache_read_input_tokens", tokens.cache_read},
                {"output_tokens", tokens.output}};
}

}  // namespace

std::string new_uuid() {
    std::random_device random;
    unsigned char bytes[16];
    for (auto& b : bytes) b = static_cast<unsigned char>(random() & 0xff);
    // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 (0xff gives
    // 0x4f), and the top two bits of byte 8 become 10 (0xff gives 0xbf).
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string transcript_path(const std::string& cwd, const std::string& session_id) {
    std::string project;
    for (char c : cwd) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Works byte by byte, so "/home/a_b" gives "-home-a-b", and a two-byte UTF-8 character
        // gives two dashes. Different directories can therefore share a project name; the session
        // id keeps their files apart.
        project += word ? c : '-';
    }
    return config_dir() + "/projects/" + project + "/" + session_id + ".jsonl";
}

Transcript::Transcript(std::string path, std::string session_id, std::string cwd)
    : path_(std::move(path)), session_id_(std::move(session_id)), cwd_(std::move(cwd)) {}

bool Transcript::exists() const { return zembrel::files::exists(path_); }

void Transcript::user(const std::string& text) const {
    Json line{{"type", "user"},
              {"sessionId", session_id_},
              {"uuid", new_uuid()},
              {"timestamp", timestamp()},
              {"cwd", cwd_},
              {"message", {{"role", "user"}, {"content", text}}}};
    append(dump(line));
}

void Transcript::assistant(const std::string& message_id, const std::string& model, const std::string& reply,
                           const Tokens& tokens) const {
    Tokens partial = tokens;
    // Only the output count differs between the two records: 250 output tokens are written as 1,
    // then 250, while the input and cache counts stand in full in both. Adding up both records
    // would count those twice.
    partial.output = tokens.output > 0 ? 1 : 0;
    for (const Tokens* counts : std::initializer_list<const Tokens*>{&partial, &tokens}) {
        Json message{{"id", message_id},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", model},
                     {"content", Json::array({{{"type", "text"}, {"text", reply}}})},
                     {"usage", usage(*counts)}};
        Json line{{"type", "assistant"},
                  {"sessionId", session_id_},
                  {"uuid", new_uuid()},
                  {"timestamp", timestamp()},
                  {"cwd", cwd_},
                  {"message", message}};
        append(dump(line));
    }
}

void Transcript::append(const std::string& line) const {
    try {
        zembrel::files::make_dirs(zembrel::paths::dirname(path_));
        zembrel::files::append_line(path_, line);
    } catch (const std::exception&) {
        // Like the real program, a transcript that cannot be written does not stop the session.
    }
}

}  // namespace fake_agent
