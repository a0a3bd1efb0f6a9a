/*
 * Reads, merges and replaces whole configuration files. update_text and edit_document take the
 * directory lock, read the current content, let a callback decide, and only then back up and
 * write; prepend_block and append_block go through update_text. read_text, backup and
 * write_document take no lock themselves, so the locked functions can call them, but a callback
 * must not call a function that locks. Reading turns line endings into line feeds, so a rewrite
 * also changes them on lines nobody edited.
 */
#include "zembrel/config/writer.hpp"

#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::config::writer {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The file name without its last suffix, by the usual rule: a dot that is neither the first nor
// the last character starts the suffix.
std::string stem(const std::string& name) {
    // "config.toml" gives "config" and "a.b.toml" gives "a.b", while ".toml" and "config." come
    // back whole.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
    return name.substr(0, dot);
}

std::string without_trailing_feeds(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return std::string(text);
}

std::string without_leading_feeds(std::string_view text) {
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    return std::string(text);
}

}  // namespace

std::optional<std::string> read_text(const std::string& path) {
    std::optional<std::string> raw = files::read_text(path);
    if (!raw) return std::nullopt;
    if (!pyfmt::valid_utf8(*raw)) throw InvalidValue("'" + path + "' is not valid UTF-8 text");
    std::string text;
    text.reserve(raw->size());
    for (std::size_t i = 0; i < raw->size(); ++i) {
        if ((*raw)[i] == '\r') {
            text += '\n';
            // The feed of a CR LF pair is skipped because its CR has already produced one:
            // "a\r\nb\rc" becomes "a\nb\nc".
            if (i + 1 < raw->size() && (*raw)[i + 1] == '\n') ++i;
        } else {
            text += (*raw)[i];
        }
    }
    return text;
}

void _atomic_write(const std::string& path, std::string_view text) {
    files::atomic_write(path, text, {.keep_mode = false, .mode = 0600, .follow_symlink = true});
}

files::FileLock lock(const std::string& path) {
    std::string dir = paths::dirname(path);
    if (dir.empty()) dir = ".";
    files::make_dirs(dir);
    // The directory itself is locked, so no lock file sits among the user's files.
    return *files::FileLock::acquire_directory(dir);
}

void create(const std::string& path, std::string_view text) {
    const files::FileLock held = lock(path);
    _atomic_write(path, text);
}

std::optional<std::string> backup(const std::string& path, const BackupOptions& options) {
    clock::Clock& clock = options.clock ? *options.clock : clock::real();
    return files::backup_file(path, clock.wall(), {.name_prefix = stem(paths::basename(path)) + ".toml.bak-"});
}

std::string with_block_before(std::string_view block, const std::string& old) {
    // A byte-order mark is read as one only at the very start of the file: it stays in front of
    // the block, or the mark would land in the middle of the text where no TOML reader takes it.
    if (old.starts_with(BYTE_ORDER_MARK)) {
        // The rest goes through the same rule without the mark, so a file holding nothing but the
        // mark counts as empty.
        return std::string(BYTE_ORDER_MARK) + with_block_before(block, old.substr(BYTE_ORDER_MARK.size()));
    }
    // One feed ends the block's last line and a second makes the empty line. An old text that
    // starts with a feed supplies the second itself: "a\n" before "b" or before "\nb" gives
    // "a\n\nb" both times.
    const bool feed_only = old.empty() || old.front() == '\n';
    return without_trailing_feeds(block) + (feed_only ? "\n" : "\n\n") + old;
}

std::string with_block_after(const std::string& old, std::string_view block) {
    return without_trailing_feeds(old) + (old.empty() ? "\n" : "\n\n") + without_leading_feeds(block);
}

void prepend_block(const std::string& path, std::string_view text) {
    update_text(path, [text](const std::optional<std::string>& old) {
        return old ? with_block_before(text, *old) : std::string(text);
    });
}

void append_block(const std::string& path, std::string_view text) {
    update_text(path, [text](const std::optional<std::string>& old) {
        return old ? with_block_after(*old, text) : std::string(text);
    });
}

void replace_text(const std::string& path, std::string_view text, const ReplaceOptions& options) {
    const files::FileLock held = lock(path);
    // The copy has to come before the write, or it would hold the new text.
    if (options.backup) backup(path, {.clock = options.clock});
    _atomic_write(path, text);
}

bool update_text(const std::string& path,
                 const std::function<std::optional<std::string>(const std::optional<std::string>&)>& change,
                 const ReplaceOptions& options) {
    const files::FileLock held = lock(path);
    const std::optional<std::string> old = read_text(path);
    const std::optional<std::string> next = change(old);
    // A missing file and an empty one differ here: an empty string returned for a missing file
    // still creates it. The old text is compared after normalising, so a file that differs only in
    // its line endings is left as it is.
    if (!next || next == old) return false;
    if (options.backup) backup(path, {.clock = options.clock});
    _atomic_write(path, *next);
    return true;
}

bool edit_document(const std::string& path, const std::function<bool(toml_edit::Document&)>& edit,
                   const ReplaceOptions& options) {
    const files::FileLock held = lock(path);
    std::optional<std::string> text = read_text(path);
    const bool existed = text.has_value();
    toml_edit::Document document(std::move(text).value_or(""));
    // On false the changes made to the document in memory are dropped. On true the file is written
    // even if its text came out the same, unlike in update_text.
    if (!edit(document)) return false;
    if (options.backup && existed) backup(path, {.clock = options.clock});
    write_document(path, document);
    return true;
}

toml_edit::Document read_document(const std::string& path) {
    std::optional<std::string> text = read_text(path);
    if (!text) throw_os_error("open", path, ENOENT);
    return toml_edit::Document(std::move(*text));
}

void write_document(const std::string& path, const toml_edit::Document& document) {
    const std::string& text = document.text();
    // A file that ends without a line feed trips tools that read it line by line (and `cat`).
    _atomic_write(path, text.empty() || text.back() == '\n' ? text : text + "\n");
}

namespace {

toml_edit::Path dotted_path(std::string_view dotted_key) {
    toml_edit::Path path;
    std::size_t start = 0;
    while (true) {
        // Without a further dot, the oversized length passed to substr is cut to the rest of the
        // key. "a.b" gives "a" and "b", "a..b" has an empty middle segment, and an empty key gives
        // one empty segment.
        const std::size_t dot = dotted_key.find('.', start);
        path.emplace_back(dotted_key.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return path;
}

}  // namespace

void set_in_document(toml_edit::Document& document, std::string_view dotted_key, std::string_view value) {
    // The document takes the value as TOML source, so the text is rendered as a string first; the
    // boolean setter passes its bare word directly.
    document.set(dotted_path(dotted_key), toml_edit::render_string(value));
}

void set_boolean_in_document(toml_edit::Document& document, std::string_view dotted_key, bool value) {
    document.set(dotted_path(dotted_key), value ? "true" : "false");
}

}  // namespace zembrel::config::writer
