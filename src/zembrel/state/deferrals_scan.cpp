/*
 * Collects deferral entries from project documents line by line and builds the report that
 * combines them with the ledgers. With a slug, the documents are scanned only when no ledger entry
 * matches; without one, ledgers and documents are both listed. Inside a document the most recent
 * heading is the running state: it decides whether a list line counts and which role and kind it
 * gets. Nothing found is kept between calls, so each report reads the files again.
 */
#include "zembrel/state/deferrals_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "zembrel/state/deferrals_render.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/strings.hpp"
#include "zembrel/support/regex.hpp"

namespace zembrel::state::deferrals {

namespace {

struct SectionDefault {
    std::string_view section;
    std::string_view kind;
    std::string_view role;
};

// The section names must match the alternatives in section_heading(). A heading accepted there
// without a row here would fall back to the path's role and the kind "unresolved"; a row without
// its alternative would not be reached from a document.
constexpr std::array<SectionDefault, 4> SECTIONS{{
    {"Unknowns", "unresolved", "researcher"},
    {"Assumptions", "downscoped", "planner"},
    {"Open Questions", "deferred", "principal"},
    {"Deviations", "deferred", "implementer"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> DOC_DIR_ROLE{{
    {"research", "researcher"},
    {"planning", "planner"},
    {"design", "principal"},
    {"reviews", "reviewer"},
}};

// A line holding one of these is taken even outside a section. Only the first also sets the kind;
// the others leave that to the section.
constexpr std::array<std::string_view, 3> LINE_TAGS{AUTONOMOUS_TAG, "[engineering - unresolved]", "[product]"};

// Allows one to three "#", so "## Unknowns" opens a section while "#### Unknowns" does not. The
// pattern is compiled on the first call and reused.
const regex::Regex& section_heading() {
    static const regex::Regex pattern(R"(^#{1,3}\s+(Unknowns|Assumptions|Open Questions|Deviations)\s*$)");
    return pattern;
}

// The pointer refers to a constant table and stays valid for the whole program. Null means no such
// section, which is also the answer for the "" passed for lines outside one.
const SectionDefault* find_section(std::string_view section) {
    for (const SectionDefault& entry : SECTIONS) {
        if (entry.section == section) return &entry;
    }
    return nullptr;
}

// substr shortens the count when `text` is shorter than `prefix`, so short and empty lines simply
// compare unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A document that disappears between being read and this call gets time 0 instead of failing the
// scan.
double mtime_or_zero(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return 0.0;
    return files::modified_seconds(info);
}

std::string docs_root(std::string_view root) {
    std::string base(root);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/docs";
}

std::string relative_to(const std::string& path, std::string_view root) {
    std::string base(root);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The added "/" keeps root "/a/proj" from matching "/a/project/x.md". Trailing slashes are cut
    // as in docs_root, so paths built there match; a path outside the root comes back whole.
    if (starts_with(path, base + "/")) return path.substr(base.size() + 1);
    return path;
}

// Walks `dir` top-down: its files (each passed to `take`) in listing order, then its
// subdirectories in listing order. Symbolic links to directories are neither files nor walked;
// a directory that cannot be listed is skipped.
void walk(const std::string& dir, const std::function<void(const std::string& path, const std::string& name)>& take) {
    std::vector<std::string> subdirs;
    std::vector<std::string> files;
    for (const std::string& name : files::list_dir(dir)) {
        const std::string path = dir + "/" + name;
        struct stat info{};
        // stat follows links, so a link to a folder counts as a directory here and is then dropped
        // by the lstat test, which keeps link cycles from recursing forever. A dangling link fails
        // stat and is handed on as a file.
        const bool is_dir = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (!is_dir) {
            files.push_back(name);
            continue;
        }
        struct stat link{};
        if (::lstat(path.c_str(), &link) == 0 && !S_ISLNK(link.st_mode)) subdirs.push_back(path);
    }
    for (const std::string& name : files) take(dir + "/" + name, name);
    for (const std::string& sub : subdirs) walk(sub, take);
}

}  // namespace

// A known section decides before the path does. Otherwise the path's components are compared whole
// from the left and the first match wins: "docs/planning/x.md" passes over "docs" and gives
// "planner", while a file named "planning.md" matches nothing.
std::string _role_for_doc(std::string_view path, const std::optional<std::string>& section) {
    if (section) {
        if (const SectionDefault* found = find_section(*section)) return std::string(found->role);
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        for (const auto& [name, role] : DOC_DIR_ROLE) {
            if (part == name) return std::string(role);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return "unknown";
}

std::string _kind_for_section(std::string_view section, std::string_view line) {
    // Tested before the section, so an autonomously decided line under "Unknowns" becomes
    // audit-only instead of an open item.
    if (line.find(AUTONOMOUS_TAG) != std::string_view::npos) return "autonomous";
    if (const SectionDefault* found = find_section(section)) return std::string(found->kind);
    return "unresolved";
}

std::vector<Entry> _scan_one_doc(const std::string& path, std::string_view root) {
    std::optional<std::string> text;
    try {
        text = files::read_text(path);
    } catch (const std::exception&) {
        return {};
    }
    // Text that decode_replace would alter is not valid UTF-8, and the whole document is then
    // skipped, not just the bad line.
    if (!text || pyfmt::decode_replace(*text) != *text) return {};
    std::vector<Entry> entries;
    std::optional<std::string> section;
    const std::string relative = relative_to(path, root);
    int number = 0;
    for (const std::string_view raw : strings::lines(*text)) {
        // Counted before any `continue`, so skipped lines still count and the "#L" pointers match
        // the file.
        ++number;
        const std::string line = pyfmt::strip(raw);
        if (const std::optional<regex::Match> heading = section_heading().search(line)) {
            section = heading->str(1);
            continue;
        }
        // Any other line starting with "#" closes the section, deeper headings included. It is not
        // skipped: "## Retry [product]" still yields an entry, with its role taken from the path
        // and the kind "unresolved".
        if (starts_with(line, "#")) section.reset();
        if (line.empty()) continue;
        const bool tagged = std::any_of(LINE_TAGS.begin(), LINE_TAGS.end(),
                                        [&](std::string_view tag) { return line.find(tag) != std::string::npos; });
        // Stripping has removed the indentation, so nested "-" items count too. Wrapped
        // continuation lines are passed over unless they carry a tag.
        const bool listed = section && (starts_with(line, "-") || starts_with(line, "Q:"));
        if (!tagged && !listed) continue;
        // Drops the bullet: "- - Retry?" becomes "Retry?", while "Q:" stays. A line of only dashes
        // and blanks gives npos, which substr would answer with an exception, hence the empty
        // summary.
        const std::size_t body = line.find_first_not_of("- ");
        entries.push_back({.role = _role_for_doc(path, section),
                           .kind = _kind_for_section(section.value_or(""), line),
                           .summary = _normalize_summary(body == std::string::npos ? "" : line.substr(body)),
                           .pointer = relative + "#L" + std::to_string(number),
                           .ts = mtime_or_zero(path)});
    }
    return entries;
}

std::vector<Entry> scan_docs_for_slug(std::string_view root, std::string_view slug) {
    std::vector<Entry> entries;
    const std::string docs = docs_root(root);
    if (!files::is_dir(docs)) return entries;
    walk(docs, [&](const std::string& path, const std::string& name) {
        if (name.find(slug) == std::string::npos) return;
        for (Entry& entry : _scan_one_doc(path, root)) entries.push_back(std::move(entry));
    });
    return entries;
}

std::string list_runs(const std::string& root) {
    std::vector<std::string> sections;
    for (const std::string& path : _session_ledger_paths(root)) {
        const std::vector<Entry> entries = _read_ledger_file(path);
        if (entries.empty()) continue;
        // The session's name is the folder holding the ledger: ".../s/alpha/deferrals.jsonl" gives
        // "alpha".
        const std::string session = paths::basename(paths::dirname(path));
        sections.push_back("Session " + session + " (ledger):\n" + _render_entries(entries));
    }
    std::vector<std::pair<std::string, std::vector<Entry>>> documents;
    const std::string docs = docs_root(root);
    if (files::is_dir(docs)) {
        walk(docs, [&](const std::string& path, const std::string&) {
            std::vector<Entry> entries = _scan_one_doc(path, root);
            if (!entries.empty()) documents.emplace_back(path, std::move(entries));
        });
    }
    // Replaces walk order, which depends on the directory listing, by path order: "docs/a/z.md"
    // now precedes "docs/b.md", although the walk takes a folder's files before its subfolders.
    std::sort(documents.begin(), documents.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [path, entries] : documents) {
        sections.push_back(relative_to(path, root) + " (doc scan):\n" + _render_entries(entries));
    }
    if (sections.empty()) return "No deferrals found under " + root + ".";
    std::string report;
    for (std::size_t i = 0; i < sections.size(); ++i) report += (i ? "\n\n" : "") + sections[i];
    return report;
}

std::string audit(const std::string& root, const std::optional<std::string>& slug) {
    if (!slug) return list_runs(root);
    const std::vector<Entry> ledger = find_ledger_entries_for_slug(root, *slug);
    // Resolved entries count as matches too, so a run whose ledger items are all settled is still
    // reported from the ledger and its documents are not scanned.
    if (!ledger.empty()) return render_audit(ledger, "ledger, slug '" + *slug + "'");
    return render_audit(scan_docs_for_slug(root, *slug), "doc scan, slug '" + *slug + "'");
}

}  // namespace zembrel::state::deferrals
