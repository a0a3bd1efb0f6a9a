// Deferrals of runs from before the ledger existed: the documents the roles wrote under the
// project's "docs" folder hold them in sections ("Unknowns", "Assumptions", "Open Questions",
// "Deviations") and in tagged lines. The scan turns those lines into deferral entries; the audit
// is the report of `zembrel deferrals`, ledgers first and the scan as the fallback. Both only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/state/deferrals.hpp"

namespace zembrel::state::deferrals {

inline constexpr std::string_view AUTONOMOUS_TAG = "(decided autonomously)";

// Entries of every document below <root>/docs whose file name contains `slug`, in walk order
// (each folder's files in listing order, then its subfolders; symbolic links to folders are not
// followed), each document's entries in line order.
std::vector<Entry> scan_docs_for_slug(std::string_view root, std::string_view slug);

// Entries of one document in line order, pointers relative to `root` with "#L<line>"; empty when
// it cannot be read as UTF-8 text.
std::vector<Entry> _scan_one_doc(const std::string& path, std::string_view root);

// The role of an entry found in `section` (none outside every section) of the document at `path`.
std::string _role_for_doc(std::string_view path, const std::optional<std::string>& section);
// The kind of an entry whose trimmed text is `line`, found in `section` ("" outside a section).
std::string _kind_for_section(std::string_view section, std::string_view line);

// The report for one run (`slug`) or, with no slug, for every run found for `root`.
std::string audit(const std::string& root, const std::optional<std::string>& slug);
std::string list_runs(const std::string& root);

}  // namespace zembrel::state::deferrals
