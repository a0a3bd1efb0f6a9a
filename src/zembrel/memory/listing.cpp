/*
 * Formats facts for the terminal in a single pass, taking the order as given and the date from the
 * store's own local_date.
 */
#include "zembrel/memory/listing.hpp"

namespace zembrel::memory {

std::string render(const std::vector<Fact>& facts) {
    if (facts.empty()) return "Nothing recorded yet.\n";
    std::string text;
    for (const Fact& fact : facts) {
        text += fact.slug + "  (" + local_date(fact.written_at) + ")";
        if (!fact.source.empty()) text += "  from " + fact.source;
        text += "\n  " + fact.summary + "\n";
    }
    return text;
}

}  // namespace zembrel::memory
