// The project memory store: facts about one project folder that every role starts from, one small
// Markdown file per fact named after its slug, and the index "MEMORY.md" beside them listing one
// line per fact, newest first. The memory directory is the whole state: nothing is kept in memory,
// and the index is derived from the fact files after every change. It belongs to the project
// folder (every session instance shares it) and lives in the project state directory, outside the
// project tree.
//
// Fact file:                                  Index:
//   # <summary>                                 # Project memory
//                                               ... (INDEX_HEADER)
//   Recorded 2026-12-16 from <source>
//                                               - [<summary>](<slug>.md) — 2026-12-16
//   <body>
//
// Every file is replaced atomically (a reader never meets half a fact or half an index), and a
// symbolic link in place of the memory directory or of a file never redirects a write or a removal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::memory {

struct Fact {
    std::string slug{};     // the fact's key and its file's stem
    std::string summary{};  // one line, stripped
    std::string body{};     // optional detail, possibly several lines
    std::string source{};   // where it came from, stripped; empty when unknown
    double written_at = 0.0;  // recording time; for a fact read back, its file's modification time

    std::string filename() const { return slug + ".md"; }
    bool operator==(const Fact&) const = default;
};

inline constexpr std::size_t SLUG_MAX_LENGTH = 48;

// The seven header lines of the index, each ended by a line feed.
extern const std::string_view INDEX_HEADER;

// The slug of a summary: stripped, lower-cased (Unicode), every run of characters other than a-z
// and 0-9 made one "-", "-" trimmed at both ends, cut to 48 characters (and a "-" the cut leaves at
// the end removed); "fact" when nothing is left.
std::string slugify(std::string_view text);

struct RecordOptions {
    std::string body{};
    std::string source{};
    std::optional<std::string> slug{};  // none: slugify(summary)
    std::optional<double> now{};        // none: the current time
};

// Writes (or replaces) the fact file of the summary's slug, creating the memory directory, then
// rewrites the index. The one slug whose file is the index on a file system that ignores case,
// "memory", is stored as "memory-fact", so the index rewrite cannot swallow the fact. The path of the fact file; none when the directory or the fact file could
// not be written (the index is then left alone). A failed index write is ignored.
std::optional<std::string> record(std::string_view root, std::string_view summary, const RecordOptions& options = {});

// Removes the fact file "<slug>.md" and rewrites the index. False, with nothing changed, when there
// is no such fact or the removal fails, and for a slug that is no single file name (empty, ".",
// "..", holding "/" or NUL) or that names the index itself (in any case).
bool forget(std::string_view root, std::string_view slug);

// Every fact file of the memory directory (names ending in ".md" but the index), newest first
// (equal times in file-name order). Unreadable files are left out; bytes that are not UTF-8 are
// read as U+FFFD. A missing directory gives none and creates nothing. Never fails.
std::vector<Fact> read_all(std::string_view root);

// The local calendar date of an epoch time, "%Y-%m-%d".
std::string local_date(double epoch);

// The fact file's text.
std::string _fact_document(const Fact& fact);

// The reader of a fact file's text; accepts any text. The first "# " line gives the summary (the
// slug when there is none), the last "Recorded " line the source (after its first " from ") and
// the start of the body.
Fact _parse(std::string_view slug, std::string_view text, double written_at);

// The index text of `facts` (in the order given).
std::string _index_document(const std::vector<Fact>& facts);

// Writes the index from read_all(root). Does not create the memory directory; errors are ignored.
void _rewrite_index(std::string_view root);

}  // namespace zembrel::memory
