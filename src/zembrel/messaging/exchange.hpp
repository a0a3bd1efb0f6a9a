// The files a blocking question between two roles meets in: the asking process and the replying
// process never talk to each other, they share the session's "asks" directory.
//
//   <session dir>/asks/<id>.question          {"asker": .., "target": .., "text": .., "ts": ..}
//   <session dir>/asks/<id>.reply             the answer exactly as given
//   <session dir>/asks/inflight/<target>-from-<asker>   the id of the open question
//
// Every file is published whole (temporary sibling, fsync, rename; the temporary name ends in
// ".tmp", never ".question" or ".reply"), so a waiting asker never reads a reply half written and
// the lane-drift count never sees a half-written question. Questions and replies are kept for the
// life of the session; an in-flight record lives while its question is open. Readers never fail:
// whatever cannot be read is "nothing there". No lock is taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "zembrel/state/paths.hpp"
#include "zembrel/support/clock.hpp"

namespace zembrel::messaging {

using Question = nlohmann::ordered_json;

// Path builders compute text only. A component that would not stay one name in its directory
// (empty, ".", "..", holding "/" or NUL) throws InvalidValue.
std::string asks_dir(std::string_view root, const state::Instance& instance);
std::string _question_path(std::string_view root, const state::Instance& instance, std::string_view ask_id);
std::string _reply_path(std::string_view root, const state::Instance& instance, std::string_view ask_id);
std::string _inflight_path(std::string_view root, const state::Instance& instance, std::string_view target,
                           std::string_view asker);

// True when `ask_id` can name a question file: not empty, no "/", not "." or "..".
bool is_plain_ask_id(std::string_view ask_id);

// Writes the question (one ASCII JSON line, no line feed after it, "ts" = the clock's wall time),
// creating the directory. Throws OsError.
void _write_question(std::string_view root, const state::Instance& instance, std::string_view ask_id,
                     std::string_view asker, std::string_view target, std::string_view text,
                     clock::Clock& clock = clock::real());

// The question's members, or none when the file is missing or unreadable, not a JSON object, or
// lacks "asker" or "target". Both must be one of the role names: a file whose roles are anything
// else is not a question this tool asked, and its names never become paths.
std::optional<Question> _read_question(std::string_view root, const state::Instance& instance,
                                       std::string_view ask_id);

// Writes the id as the in-flight record of target <- asker, creating the directory. Throws OsError.
void _write_inflight(std::string_view root, const state::Instance& instance, std::string_view target,
                     std::string_view asker, std::string_view ask_id);

// The id in the record, surrounding white space removed; none when it is no regular file, holds
// only white space, or cannot be read.
std::optional<std::string> _read_inflight(std::string_view root, const state::Instance& instance,
                                          std::string_view target, std::string_view asker);

// Removes the record whatever it holds; a missing record and every error are ignored.
void _clear_inflight(std::string_view root, const state::Instance& instance, std::string_view target,
                     std::string_view asker) noexcept;

// Publishes the answer exactly as given as the reply file (replacing an earlier one), creating
// the directory. Throws OsError; the earlier file then stays whole.
void _write_reply(std::string_view root, const state::Instance& instance, std::string_view ask_id,
                  std::string_view answer);

// The whole reply, untrimmed, CR LF and lone CR read as LF (bytes that are not UTF-8 as U+FFFD);
// none when it is no regular file or cannot be read. An empty file is the empty answer.
std::optional<std::string> _read_reply(std::string_view root, const state::Instance& instance,
                                       std::string_view ask_id);

// Every run of white space made one blank, none at either end.
std::string _one_line(std::string_view text);

}  // namespace zembrel::messaging
