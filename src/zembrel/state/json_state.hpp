// Small JSON state files of a session (tier overrides, pane tunes, usage offsets): one object,
// written by several processes of a workspace. A change is a read-modify-write under an exclusive
// lock on the sibling "<file>.lock", published by an atomic replace, so readers never see half a
// file and two writers never lose each other's members.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zembrel::state::json_state {

using Json = nlohmann::ordered_json;

// The file's JSON value; none when it is missing (or a path component is not a directory) or is
// not valid JSON. Throws OsError for other file-system errors and InvalidValue for bytes that are
// not UTF-8.
std::optional<Json> read(const std::string& path);

struct SetOptions {
    // Treat a file that is not UTF-8 like invalid JSON (start afresh) instead of failing.
    bool invalid_text_as_empty = false;
    // Sync the new file to disk (files::AtomicWriteOptions).
    bool durable = true;
};

// Sets `key` to `value` in the file's object, creating the directory when missing. A file that
// holds anything but an object, or a link (which the write replaces, never following it), starts
// from an empty one; existing members keep their order and
// a new one goes last. The text written is the object on one line with ", " and ": " between.
// Throws OsError when the directory, the lock or the file cannot be written, and, before any of
// them is made, when the path holds something other than a regular file or a link
// (files::check_replaceable).
void set_member(const std::string& path, const std::string& key, const Json& value, const SetOptions& options = {});

}  // namespace zembrel::state::json_state
