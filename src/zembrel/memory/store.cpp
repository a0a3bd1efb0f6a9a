/*
 * Keeps facts as files and derives the index from them. Recording turns a summary into a slug,
 * writes the fact's document and then rebuilds the index; forgetting removes the file and rebuilds
 * likewise. The rebuild reads the whole directory back through the parser, so document writer and
 * parser must agree on the layout. No state is shared between calls except the directory itself,
 * and the fact files, not the index, are what counts.
 */
#include "zembrel/memory/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

#include "zembrel/state/paths.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::memory {

const std::string_view INDEX_HEADER =
    "# Project memory\n"
    "\n"
    "Facts about this project that every role starts from. One line per entry; open\n"
    "an entry's file only when it bears on what you are doing.\n"
    "\n"
    "Facts only - never another role's reasoning. Correct a wrong entry rather than\n"
    "adding a second one that disagrees with it.\n";

namespace {

constexpr std::string_view kFactSuffix = ".md";
constexpr std::string_view kNothingRecorded = "_Nothing recorded yet._";
// The slug whose file is the index where names ignore case, and what it is stored as instead.
constexpr std::string_view kIndexStem = "memory";
constexpr std::string_view kIndexStemReplacement = "memory-fact";

// A slug names one file directly inside the memory directory.
bool is_single_name(std::string_view slug) {
    // A slash would lead into another directory, and a NUL would cut the path short at the system
    // call, so the file touched would not be the one named.
    return !slug.empty() && slug != "." && slug != ".." && slug.find('/') == std::string_view::npos &&
           slug.find('\0') == std::string_view::npos;
}

bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Compared without regard to case because on some file systems "memory.md" and "MEMORY.md" are the
// same file.
bool names_index(std::string_view file_name) { return ascii_lower(file_name) == ascii_lower(state::MEMORY_INDEX); }

// The memory directory may be written only when it is a real directory or not there yet: a link
// in its place (planted in a legacy in-project state directory) would carry the writes elsewhere.
bool is_link(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// False for a missing directory, unlike the link test, which lets a missing one pass. Recording
// may create the directory and so uses the link test; forgetting and the index rewrite need one
// that exists and use this.
bool is_real_dir(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One fact file's text and modification time; none when it cannot be opened, is not a regular
// file (a fifo would block, a directory cannot be read) or a read fails.
struct FileContent {
    std::string text;
    double mtime = 0.0;
};

std::optional<FileContent> read_fact_file(const std::string& path) {
    const files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    std::optional<FileContent> result;
    struct stat info{};
    // The check is made on the open descriptor, so it holds for the very file that is read even if
    // the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) {
        FileContent content;
        char buffer[8192];
        bool failed = false;
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                // A signal that interrupts the read is no failure; the same read is tried again.
                // Another error drops the whole file, so no partial text is parsed.
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            content.text.append(buffer, static_cast<std::size_t>(n));
        }
        // The time is taken again after the last read, so a change made in place during reading is
        // reflected in it.
        if (!failed && ::fstat(fd.get(), &info) == 0) {
            content.mtime = files::modified_seconds(info);
            if (!pyfmt::valid_utf8(content.text)) content.text = pyfmt::decode_replace(content.text);
            result = std::move(content);
        }
    }
    return result;
}

std::vector<std::string> sorted_names(const std::string& dir) {
    std::vector<std::string> names = files::list_dir(dir);
    std::ranges::sort(names);
    return names;
}

}  // namespace

// Works byte by byte after lower-casing, so the bytes of a non-ASCII letter fall into one run and
// give a single "-". "Tests run: make check!" becomes "tests-run-make-check-" and loses the last
// "-" in the trim.
std::string slugify(std::string_view text) {
    const std::string lowered = pyfmt::lower(pyfmt::strip(text));
    std::string slug;
    bool in_run = false;
    for (const char c : lowered) {
        if (is_slug_char(c)) {
            slug += c;
            in_run = false;
        } else if (!in_run) {
            slug += '-';
            in_run = true;
        }
    }
    const std::size_t first = slug.find_first_not_of('-');
    if (first == std::string::npos) return "fact";
    slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
    if (slug.size() > SLUG_MAX_LENGTH) {
        slug.resize(SLUG_MAX_LENGTH);
        // Runs were already reduced to one "-", so removing a single one is enough. If the 48th
        // character is "-", the slug ends up 47 long.
        if (slug.back() == '-') slug.pop_back();
    }
    return slug;
}

std::string local_date(double epoch) {
    // Rounding down rather than toward zero keeps times before the epoch in the right second: -0.5
    // becomes -1, not 0.
    const auto seconds = static_cast<std::time_t>(std::floor(epoch));
    std::tm tm{};
    if (::localtime_r(&seconds, &tm) == nullptr) return "";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buffer;
}

// The layout _parse reads back: heading, blank line, "Recorded" line, blank line, body. The " from
// " part is left out for an empty source, which the parser turns into an empty source again.
std::string _fact_document(const Fact& fact) {
    std::string text = "# " + fact.summary + "\n\nRecorded " + local_date(fact.written_at);
    if (!fact.source.empty()) text += " from " + fact.source;
    text += "\n\n" + pyfmt::strip(fact.body) + "\n";
    return text;
}

Fact _parse(std::string_view slug, std::string_view text, double written_at) {
    const std::vector<std::string> lines = pyfmt::splitlines(text);
    std::string summary;
    std::string source;
    std::size_t body_start = 0;
    // For the lines "# S", "", "Recorded 2026-12-16 from a.md", "", "B", the heading sets the body
    // start to 1 and the third line moves it to 3. The source is what follows the six characters
    // of " from ", here "a.md". The body is then "\nB", stripped to "B".
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with("# ") && summary.empty()) {
            summary = pyfmt::strip(std::string_view(line).substr(2));
            body_start = i + 1;
        } else if (line.starts_with("Recorded ")) {
            const std::size_t from = line.find(" from ");
            source = from == std::string::npos ? "" : pyfmt::strip(std::string_view(line).substr(from + 6));
            body_start = i + 1;
        }
    }
    std::string body;
    for (std::size_t i = body_start; i < lines.size(); ++i) {
        if (i > body_start) body += '\n';
        body += lines[i];
    }
    Fact fact{.slug = std::string(slug), .summary = std::move(summary), .body = pyfmt::strip(body),
              .source = std::move(source), .written_at = written_at};
    // Keeps the summary non-empty for a non-empty slug, so the index link has a text to show.
    if (fact.summary.empty()) fact.summary = fact.slug;
    return fact;
}

std::vector<Fact> read_all(std::string_view root) {
    const std::string dir = state::memory_dir(root);
    std::vector<Fact> facts;
    for (const std::string& name : sorted_names(dir)) {
        if (!name.ends_with(kFactSuffix) || name == state::MEMORY_INDEX) continue;
        const std::optional<FileContent> content = read_fact_file(dir + "/" + name);
        if (!content) continue;
        facts.push_back(_parse(std::string_view(name).substr(0, name.size() - kFactSuffix.size()), content->text,
                               content->mtime));
    }
    // The names were read in sorted order, and a stable sort keeps that order among facts with
    // equal times.
    std::ranges::stable_sort(facts, [](const Fact& a, const Fact& b) { return a.written_at > b.written_at; });
    return facts;
}

// The list is rebuilt whole from the facts, so edits made by hand in the index do not survive the
// next change.
std::string _index_document(const std::vector<Fact>& facts) {
    std::string text(INDEX_HEADER);
    text += '\n';
    if (facts.empty()) {
        text += kNothingRecorded;
        text += '\n';
    }
    for (const Fact& fact : facts) {
        text += "- [" + fact.summary + "](" + fact.filename() + ") \u2014 " + local_date(fact.written_at) + "\n";
    }
    return text;
}

void _rewrite_index(std::string_view root) {
    const std::string dir = state::memory_dir(root);
    if (!is_real_dir(dir)) return;
    try {
        state::write_state_file(state::memory_index_path(root), _index_document(read_all(root)));
    } catch (const std::exception&) {
        // A stale index is repaired by the next record or forget; the fact itself is safe.
    }
}

std::optional<std::string> record(std::string_view root, std::string_view summary, const RecordOptions& options) {
    // Without a body the summary serves as one, so the document always has its body part filled
    // from something given. The time set here is the one written into the document; the index
    // shows the file's modification time instead, since it is built from the facts read back.
    Fact fact{.slug = options.slug ? *options.slug : slugify(summary),
              .summary = pyfmt::strip(summary),
              .body = options.body.empty() ? pyfmt::strip(summary) : options.body,
              .source = pyfmt::strip(options.source),
              .written_at = options.now ? *options.now : clock::real().wall()};
    // Done before the path is built, so it covers a given slug as well as a derived one: the
    // summary "Memory" gives "memory" and lands in "memory-fact.md".
    if (fact.slug == kIndexStem) fact.slug = kIndexStemReplacement;
    if (!is_single_name(fact.slug)) return std::nullopt;
    const std::string dir = state::memory_dir(root);
    const std::string path = dir + "/" + fact.filename();
    try {
        // Must come before the directory is created or written, since both would otherwise go
        // through the link.
        if (is_link(dir)) return std::nullopt;
        state::make_state_dirs(dir);
        state::write_state_file(path, _fact_document(fact));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Runs after the fact is on disk, because the rebuild finds it by reading the directory.
    _rewrite_index(root);
    return path;
}

bool forget(std::string_view root, std::string_view slug) {
    if (!is_single_name(slug)) return false;
    const std::string name = std::string(slug) + std::string(kFactSuffix);
    // A fact recorded under "memory" is therefore removed by its stored slug, "memory-fact".
    if (names_index(name)) return false;
    const std::string dir = state::memory_dir(root);
    if (!is_real_dir(dir)) return false;
    // Unlinking a symbolic link removes the link and leaves its target alone. A missing fact fails
    // here too, and the index is then not rewritten.
    if (::unlink((dir + "/" + name).c_str()) != 0) return false;
    _rewrite_index(root);
    return true;
}

}  // namespace zembrel::memory
