/*
 * Stores and reads back the question, reply and in-flight files through which two processes carry
 * on one exchange. Paths start at asks_dir, and the names put into them pass checked_component
 * before any file is touched. Writers hand finished text to write_state_file; readers go through
 * read_regular and then check or normalise what they got. An in-flight record must be read and
 * cleared with the same target and asker order it was written with, because that order is its file
 * name.
 */
#include "zembrel/messaging/exchange.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "zembrel/state/pipeline.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::messaging {

namespace {

constexpr std::string_view ASKS_DIR = "asks";
constexpr std::string_view INFLIGHT_DIR = "inflight";

// An id or role name from outside must stay one name inside the asks directory.
std::string_view checked_component(std::string_view component) {
    // is_plain_ask_id does not look for NUL, so it is tested here. System calls end a path at the
    // first NUL and would otherwise open a different, shorter name.
    if (!is_plain_ask_id(component) || component.find('\0') != std::string_view::npos) {
        throw InvalidValue("Refusing unsafe path component " + pyfmt::repr(component));
    }
    return component;
}

std::string asks_file(std::string_view root, const state::Instance& instance, std::string_view ask_id,
                      std::string_view suffix) {
    return asks_dir(root, instance) + "/" + std::string(checked_component(ask_id)) + std::string(suffix);
}

// The file's content when it is a regular file that can be read; none otherwise.
std::optional<std::string> read_regular(const std::string& path) {
    struct stat info{};
    // stat follows symbolic links, so a link to a regular file counts as one. Directories are
    // turned away, and so are pipes, where opening for reading could block.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    try {
        return files::read_text(path);
    } catch (const Error&) {
        // The file can vanish or become unreadable between the stat and the read; that too counts
        // as no file.
        return std::nullopt;
    }
}

bool is_role_member(const Question& question, const char* key) {
    const auto found = question.find(key);
    // The order matters: get<std::string>() throws on a number or null, so the type is tested
    // first.
    return found != question.end() && found->is_string() && state::is_canonical_role(found->get<std::string>());
}

}  // namespace

bool is_plain_ask_id(std::string_view ask_id) {
    // Only the exact names "." and ".." are refused; dots inside a longer id, as in "a..b", are
    // fine because they do not change the directory.
    return !ask_id.empty() && ask_id != "." && ask_id != ".." && ask_id.find('/') == std::string_view::npos;
}

std::string asks_dir(std::string_view root, const state::Instance& instance) {
    return state::session_marker_dir(root, instance) + "/" + std::string(ASKS_DIR);
}

std::string _question_path(std::string_view root, const state::Instance& instance, std::string_view ask_id) {
    return asks_file(root, instance, ask_id, ".question");
}

std::string _reply_path(std::string_view root, const state::Instance& instance, std::string_view ask_id) {
    return asks_file(root, instance, ask_id, ".reply");
}

std::string _inflight_path(std::string_view root, const state::Instance& instance, std::string_view target,
                           std::string_view asker) {
    // The joined name is what gets checked. It always holds "-from-", so it is never empty or just
    // dots, and the check catches a "/" or NUL in either role.
    const std::string name = std::string(target) + "-from-" + std::string(asker);
    return asks_dir(root, instance) + "/" + std::string(INFLIGHT_DIR) + "/" + std::string(checked_component(name));
}

void _write_question(std::string_view root, const state::Instance& instance, std::string_view ask_id,
                     std::string_view asker, std::string_view target, std::string_view text, clock::Clock& clock) {
    // The ordered JSON type keeps members in the order they are added, so the file lists asker,
    // target, text, ts.
    Question question = Question::object();
    question["asker"] = std::string(asker);
    question["target"] = std::string(target);
    question["text"] = std::string(text);
    question["ts"] = clock.wall();
    state::write_state_file(_question_path(root, instance, ask_id), json_out::dump(question, json_out::Style::spaced));
}

std::optional<Question> _read_question(std::string_view root, const state::Instance& instance,
                                       std::string_view ask_id) {
    const std::optional<std::string> content = read_regular(_question_path(root, instance, ask_id));
    if (!content) return std::nullopt;
    // Text that is not UTF-8 is no JSON document: the parse refuses it.
    Question question = Question::parse(*content, nullptr, /*allow_exceptions=*/false);
    // With exceptions turned off, a failed parse yields a discarded value instead of throwing, so
    // it has to be tested for. Valid JSON that is an array or a bare string is refused as well.
    if (question.is_discarded() || !question.is_object()) return std::nullopt;
    if (!question.contains("asker") || !question.contains("target")) return std::nullopt;
    if (!is_role_member(question, "asker") || !is_role_member(question, "target")) return std::nullopt;
    return question;
}

void _write_inflight(std::string_view root, const state::Instance& instance, std::string_view target,
                     std::string_view asker, std::string_view ask_id) {
    state::write_state_file(_inflight_path(root, instance, target, asker), ask_id);
}

std::optional<std::string> _read_inflight(std::string_view root, const state::Instance& instance,
                                          std::string_view target, std::string_view asker) {
    std::optional<std::string> content;
    // read_regular deals with its own read errors; the try is here for the path builder, which
    // throws on a name it refuses.
    try {
        content = read_regular(_inflight_path(root, instance, target, asker));
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!content) return std::nullopt;
    // Decoding replaces invalid bytes instead of failing, so a damaged record still yields an id.
    // A record holding "1b4e28ba2fa1\n" gives "1b4e28ba2fa1".
    std::string id = pyfmt::strip(pyfmt::decode_replace(*content));
    if (id.empty()) return std::nullopt;
    return id;
}

void _clear_inflight(std::string_view root, const state::Instance& instance, std::string_view target,
                     std::string_view asker) noexcept {
    // The path is built inside the try as well: the function is noexcept, so an exception escaping
    // from the builder would end the process.
    try {
        files::remove_if_exists(_inflight_path(root, instance, target, asker));
    } catch (...) {
        // A record that cannot be removed is left; the next reply or time-out tries again.
    }
}

void _write_reply(std::string_view root, const state::Instance& instance, std::string_view ask_id,
                  std::string_view answer) {
    state::write_state_file(_reply_path(root, instance, ask_id), answer);
}

std::optional<std::string> _read_reply(std::string_view root, const state::Instance& instance,
                                       std::string_view ask_id) {
    std::optional<std::string> content;
    try {
        content = read_regular(_reply_path(root, instance, ask_id));
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!content) return std::nullopt;
    const std::string text = pyfmt::decode_replace(*content);
    std::string answer;
    answer.reserve(text.size());
    // Turns line ends into LF in one pass: "a\r\nb\rc" becomes "a\nb\nc". The result is never
    // longer than the input, so the reserved size is enough.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            answer += text[i];
            continue;
        }
        answer += '\n';
        // Skips the LF of a CR LF pair, which would otherwise count as a second line end. The
        // bounds test covers a CR as the last character.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return answer;
}

// For example, "  a \n\t b " becomes "a b", and text of nothing but white space becomes empty.
std::string _one_line(std::string_view text) { return pyfmt::collapse_whitespace(text); }

}  // namespace zembrel::messaging
