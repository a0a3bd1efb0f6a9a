// Writing the user's configuration files (`config.toml`, `templates.toml`). Every write replaces
// the whole file through a temporary sibling and a rename, so a reader sees the old file or the
// new one, never a part; the result is readable and writable by its owner only. Destructive
// rewrites can first copy the file to a timestamped backup beside it; seeding adds blocks before
// or after the existing text; keyed updates edit the text in place (toml_edit), so everything
// outside the edited entry keeps the user's bytes. Every write that depends on what the file held
// (seeding, upgrades, `config set`) reads and writes under an exclusive lock on the file, so two
// processes editing at once take turns and neither loses the other's change.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/toml_edit.hpp"

namespace zembrel::config::writer {

// The file's text as UTF-8 with CR LF and lone CR turned into LF; none when it does not exist.
// Throws InvalidValue for bytes that are not UTF-8, OsError for other failures.
std::optional<std::string> read_text(const std::string& path);

// Replaces `path` with `text` (parent directories created). On failure the old file stays whole
// and no temporary file is left. A symbolic link at `path` (a dotfiles tree) stays a link and its
// target gets the text. Throws OsError. Takes no lock: callers below hold it.
void _atomic_write(const std::string& path, std::string_view text);

// The exclusive lock for one read-modify-write of the file at `path`: a flock on the directory
// that holds it (created when missing; both configuration files share it), waited for as long as
// another holder keeps it. Not re-entrant: a process holding it must not take it again.
// Throws OsError.
files::FileLock lock(const std::string& path);

// Writes `text` as the file's whole content, replacing any file there without a backup.
void create(const std::string& path, std::string_view text);

struct BackupOptions {
    clock::Clock* clock = nullptr;  // the time in the name; clock::real() when null
};

// Copies the file to "<stem>.toml.bak-%Y%m%d-%H%M%S" beside it (local time; "-1", "-2", ... added
// when that name is taken, so no backup is ever overwritten) and returns the backup's path; none
// when the file does not exist.
std::optional<std::string> backup(const std::string& path, const BackupOptions& options = {});

// Puts `text` in front of the file's content: the block without its trailing line feeds, one
// empty line, then the old text unchanged (a single line feed when the old text is empty or
// already begins with one). A byte-order mark at the start of the old text stays first. A missing
// file is created holding `text`. Under the lock.
void prepend_block(const std::string& path, std::string_view text);
// The text prepend_block makes of `block` and the old content.
std::string with_block_before(std::string_view block, const std::string& old);

// Puts `text` after the file's content: the old text without its trailing line feeds, one empty
// line (a single line feed when the old text is empty), then the block without its leading line
// feeds. A missing file is created holding `text`. Under the lock.
void append_block(const std::string& path, std::string_view text);
// The text append_block makes of the old content and `block`.
std::string with_block_after(const std::string& old, std::string_view block);

struct ReplaceOptions {
    bool backup = true;  // back the current file up first (nothing when it does not exist)
    clock::Clock* clock = nullptr;
};

// Replaces the file's whole content, under the lock. A failing backup stops it before the file is
// touched.
void replace_text(const std::string& path, std::string_view text, const ReplaceOptions& options = {});

// Under the lock: reads the file (none when missing), asks `change` for the new text and, when it
// gives one that differs from the old, writes it (after a backup of an existing file when
// `options.backup`). Returns whether it wrote. What `change` throws propagates; nothing is
// written then.
bool update_text(const std::string& path,
                 const std::function<std::optional<std::string>(const std::optional<std::string>&)>& change,
                 const ReplaceOptions& options = {.backup = false});

// Under the lock: reads the file as a document (a missing file is an empty one), lets `edit`
// change it and, when `edit` returns true, writes the document (after a backup of an existing
// file when `options.backup`). Returns what `edit` returned. Throws as read_document does (but
// not for a missing file) and whatever `edit` throws; nothing is written then.
bool edit_document(const std::string& path, const std::function<bool(toml_edit::Document&)>& edit,
                   const ReplaceOptions& options = {.backup = false});

// The file as an editable document. Throws OsError (also for a missing file), InvalidValue for
// text that is not UTF-8, toml_edit::SyntaxError for text that is not TOML.
toml_edit::Document read_document(const std::string& path);

// Writes the document's text atomically, ending in a line feed. No backup, no lock (edit_document
// is the locked read-modify-write).
void write_document(const std::string& path, const toml_edit::Document& document);

// Sets the dotted key (split at every ".", segments taken as they are) to the text `value`,
// stored as a TOML string. Throws toml_edit::ShapeError when the key names a table or runs
// through a value that is not a table: such a write would wipe the user's table.
void set_in_document(toml_edit::Document& document, std::string_view dotted_key, std::string_view value);
// The same, stored as a TOML boolean.
void set_boolean_in_document(toml_edit::Document& document, std::string_view dotted_key, bool value);

}  // namespace zembrel::config::writer
