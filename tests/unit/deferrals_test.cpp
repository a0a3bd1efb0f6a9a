/*
 * Checks how deferral records are stored, read back, rendered and searched, using a project
 * directory inside a sandbox. Entries and their retractions are appended as JSON lines to a ledger
 * per session; reading folds the retractions into the entries' resolved flags. The renderers turn
 * the folded entries into counts and text, and the scan derives the same kind of entries from
 * documents. The audit joins both sources, and for a slug it turns to documents when the ledgers
 * have no match. Ledgers are also written raw here, to cover input that the append call would not
 * produce.
 */
#include "zembrel/state/deferrals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/state/deferrals_render.hpp"
#include "zembrel/state/deferrals_scan.hpp"
#include "zembrel/support/regex.hpp"

namespace zembrel::state::deferrals {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DeferralsTest : public testing::SandboxTest {
protected:
    std::string root() const { return (sandbox.root() / "project").string(); }
    std::string ledger(const Instance& instance = "i1") const { return deferrals_ledger_path(root(), instance); }
    // Reads in binary mode so that the comparison sees the exact bytes, line endings included.
    std::string content(const Instance& instance = "i1") const {
        std::ifstream in(ledger(instance), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Opening the stream truncates, so this replaces whatever ledger the session had. The text
    // goes in unvalidated, which lets tests plant broken lines.
    void write_ledger(const std::string& text, const Instance& instance = "i1") const {
        fs::create_directories(fs::path(ledger(instance)).parent_path());
        std::ofstream(ledger(instance), std::ios::binary) << text;
    }
    void write_doc(const std::string& relative, const std::string& text) const {
        const fs::path path = fs::path(root()) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The fraction .25 is exact in binary floating point, so the timestamp can be compared as text
    // without rounding noise.
    clock::FakeClock clock{1700000000.25};
};

// Builds an entry in memory with a fixed pointer and timestamp, so rendering tests vary only the
// fields they are about. It has no id, since the renderings tested with it do not show one.
Entry entry(std::string role, std::string kind, std::string summary, bool resolved = false,
            std::optional<std::string> gap = std::nullopt) {
    return {.role = std::move(role), .kind = std::move(kind), .summary = std::move(summary), .pointer = "docs/p.md",
            .ts = 1.0, .gap = std::move(gap), .id = std::nullopt, .resolved = resolved};
}

// ---- the ledger file ----------------------------------------------------------------------------

TEST_F(DeferralsTest, AppendWritesOneAsciiLineWithAnEightHexIdAndTheSummaryOnOneLine) {
    // Leading and trailing whitespace goes and each inner run, newline included, becomes one
    // space, giving "a b c". A raw newline would otherwise sit in a summary that is meant for one
    // line.
    const std::string first = append_entry(root(), "i1",
                                           {.role = "planner", .kind = "deferred", .summary = "  a\n b   c ",
                                            .pointer = "docs/planning/x.md#retry"},
                                           clock);
    clock.set_wall(1700000001.0);
    const std::string second = append_entry(
        root(), "i1",
        {.role = "principal", .kind = "downscoped", .summary = "caf\xc3\xa9", .pointer = "d.md", .gap = "verification"},
        clock);
    // The \A and \z anchors make search cover the whole string, so a longer id or a trailing
    // newline fails.
    static const regex::Regex id(R"(\A[0-9a-f]{8}\z)");
    EXPECT_TRUE(id.search(first)) << first;
    EXPECT_TRUE(id.search(second)) << second;
    EXPECT_NE(first, second);
    EXPECT_EQ(content(), "{\"id\": \"" + first +
                             "\", \"role\": \"planner\", \"kind\": \"deferred\", \"summary\": \"a b c\", "
                             "\"pointer\": \"docs/planning/x.md#retry\", \"ts\": 1700000000.25, \"gap\": null}\n"
                             "{\"id\": \"" + second +
                             "\", \"role\": \"principal\", \"kind\": \"downscoped\", \"summary\": \"caf\\u00e9\", "
                             "\"pointer\": \"d.md\", \"ts\": 1700000001.0, \"gap\": \"verification\"}\n");
}

TEST_F(DeferralsTest, ARetractionResolvesItsEntryWhereverItStands) {
    const std::string a = append_entry(root(), "i1", {.role = "r", .kind = "deferred", .summary = "A", .pointer = "p"}, clock);
    resolve_entry(root(), "i1", a, clock);
    append_entry(root(), "i1", {.role = "r", .kind = "deferred", .summary = "B", .pointer = "p"}, clock);
    // No entry has this id, so the retraction must change nothing: B stays open and no third entry
    // appears.
    resolve_entry(root(), "i1", "ffffffff", clock);
    const std::vector<Entry> entries = read_ledger(root(), "i1");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].resolved);
    EXPECT_EQ(entries[0].id, a);
    EXPECT_FALSE(entries[1].resolved);
    EXPECT_THAT(content(), ::testing::HasSubstr("{\"resolves\": \"" + a + "\", \"ts\": 1700000000.25}\n"));

    // Written before its entry, and on a line that also carries entry members, it is still a retraction.
    write_ledger("{\"resolves\": \"aa\", \"role\": \"r\", \"kind\": \"k\", \"summary\": \"s\", \"pointer\": \"p\"}\n"
                 "{\"id\": \"aa\", \"role\": \"r\", \"kind\": \"k\", \"summary\": \"s\", \"pointer\": \"p\", \"ts\": 2}\n");
    // The retraction comes first in the file, so matching cannot depend on having already met the
    // entry. Its line also holds complete entry members, yet the count of one shows that
    // "resolves" takes precedence and the line is not read as an entry too.
    const std::vector<Entry> folded = read_ledger(root(), "i1");
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_TRUE(folded[0].resolved);
}

TEST_F(DeferralsTest, BadLinesAreSkippedAndTheGoodOnesKeptInOrder) {
    // Two of these lines survive. An absent ts is accepted and reads as 0.0, but an explicit null
    // rejects the line; a numeric string such as "12.5" is converted. CRLF and a bare carriage
    // return both end a line, without which "second" would run into the cut-off last line and be
    // lost with it. An invalid UTF-8 byte costs just its own line.
    write_ledger(
        "\n"
        "   \n"
        "x\n"
        "[1]\n"
        "42\n"
        "{\"role\": \"r\", \"kind\": \"k\", \"summary\": \"no pointer\", \"ts\": 1}\n"
        "{\"role\": \"r\", \"kind\": \"k\", \"summary\": \"null ts\", \"pointer\": \"p\", \"ts\": null}\n"
        "{\"role\": \"r\", \"kind\": \"k\", \"summary\": \"first\", \"pointer\": \"p\"}\r\n"
        "{\"role\": \"r\", \"kind\": \"k\", \"summary\": \"bad \xff byte\", \"pointer\": \"p\"}\n"
        "{\"role\": \"r\", \"kind\": \"k\", \"summary\": \"second\", \"pointer\": \"p\", \"ts\": \"12.5\", \"id\": \"b\"}\r"
        "{\"role\": \"r\", \"kind\": \"k\", \"summary\": \"half");
    const std::vector<Entry> entries = read_ledger(root(), "i1");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].summary, "first");
    EXPECT_EQ(entries[0].ts, 0.0);
    EXPECT_EQ(entries[0].id, std::nullopt);
    EXPECT_EQ(entries[1].summary, "second");
    EXPECT_EQ(entries[1].ts, 12.5);
}

TEST_F(DeferralsTest, MissingLedgersADirectoryAndRetractionsAloneReadEmpty) {
    EXPECT_THAT(read_ledger(root(), "i1"), IsEmpty());
    // A directory now stands where the ledger file should be; reading it must give an empty list,
    // not an error.
    fs::create_directories(ledger("i2"));
    EXPECT_THAT(read_ledger(root(), "i2"), IsEmpty());
    write_ledger("{\"resolves\": \"x\", \"ts\": 1}\n");
    EXPECT_THAT(read_ledger(root(), "i1"), IsEmpty());
}

// Session b is written before a, so finding a first shows that the result follows path order and
// not time of writing. Resolved entries are included, and the slug is matched against the pointer.
TEST_F(DeferralsTest, FindsASlugAcrossNamedSessionsInPathOrderButNotTheFlatSession) {
    append_entry(root(), "b", {.role = "r", .kind = "deferred", .summary = "in b", .pointer = "docs/checkout.md"}, clock);
    const std::string resolved =
        append_entry(root(), "a", {.role = "r", .kind = "deferred", .summary = "in a", .pointer = "docs/checkout.md"}, clock);
    resolve_entry(root(), "a", resolved, clock);
    append_entry(root(), "a", {.role = "r", .kind = "deferred", .summary = "other", .pointer = "docs/else.md"}, clock);
    append_entry(root(), std::nullopt, {.role = "r", .kind = "deferred", .summary = "flat", .pointer = "docs/checkout.md"},
                 clock);
    const std::vector<Entry> found = find_ledger_entries_for_slug(root(), "checkout");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].summary, "in a");
    EXPECT_TRUE(found[0].resolved);
    EXPECT_EQ(found[1].summary, "in b");
    // An empty slug matches every entry in the named sessions, two in a and one in b; the flat
    // session stays out even then.
    EXPECT_EQ(find_ledger_entries_for_slug(root(), "").size(), 3u);
}

// ---- renderings ---------------------------------------------------------------------------------

TEST(DeferralRenderings, CountsAndEntryLines) {
    // The two counts treat these entries differently. By kind, resolved C still counts, giving 2
    // autonomous, and the unlisted kind "odd" appears nowhere. By state, each entry falls in one
    // group: A and D are open, B is a decision, and C counts as resolved although it is
    // autonomous. The resolved part is left out when it would be zero.
    const std::vector<Entry> entries{entry("planner", "deferred", "A"), entry("principal", "autonomous", "B"),
                                     entry("planner", "autonomous", "C", true), entry("x", "odd", "D")};
    EXPECT_EQ(render_kind_counts(entries), "1 deferred, 0 downscoped, 2 autonomous, 0 unresolved");
    EXPECT_EQ(render_counts(entries), "2 open, 1 decision(s) recorded, 1 resolved during the run");
    EXPECT_EQ(render_counts({}), "0 open, 0 decision(s) recorded");
    EXPECT_EQ(_render_entries({}), "");
    Entry detailed = entry("planner", "downscoped", "Retry on upload errors", true, "specification");
    detailed.pointer = "docs/planning/upload.md#retry";
    // An empty gap prints no bracket, just like an absent one.
    EXPECT_EQ(_render_entries({detailed, entry("r", "deferred", "S", false, "")}),
              "- [planner] downscoped [gap: specification] [resolved]: Retry on upload errors "
              "(docs/planning/upload.md#retry)\n"
              "- [r] deferred: S (docs/p.md)");
    EXPECT_EQ(render_audit({}, "ledger, slug 'x'"), "No deferrals found (ledger, slug 'x').");
    EXPECT_EQ(render_audit({entry("r", "deferred", "S", true)}, "src"),
              "1 item(s) found (src): 1 deferred, 0 downscoped, 0 autonomous, 0 unresolved.\n\n"
              "- [r] deferred [resolved]: S (docs/p.md)");
    EXPECT_EQ(authority_entries({entry("r", "k", "a", false, "authority"), entry("r", "k", "b")}).size(), 1u);
}

// The headline total includes resolved entries, but the lists below it do not. Open items and
// autonomous decisions have separate sections, and a section without entries loses its heading as
// well.
TEST(DeferralRenderings, PaneSummaryCountsEveryEntryAndListsTheOpenOnes) {
    EXPECT_EQ(render_pane_summary({entry("r", "deferred", "A", true), entry("r", "deferred", "B")}),
              "Run complete with 2 recorded item(s): 1 open, 0 decision(s) recorded, 1 resolved during the run.\n\n"
              "Still open:\n\n"
              "- [r] deferred: B (docs/p.md)");
    EXPECT_EQ(render_pane_summary({entry("r", "autonomous", "A")}),
              "Run complete with 1 recorded item(s): 0 open, 1 decision(s) recorded.\n\n"
              "Decisions made (audit only):\n\n"
              "- [r] autonomous: A (docs/p.md)");
    EXPECT_EQ(render_pane_summary({}), "Run complete with 0 recorded item(s): 0 open, 0 decision(s) recorded.");
    EXPECT_EQ(render_pane_summary({entry("r", "deferred", "A", true)}),
              "Run complete with 1 recorded item(s): 0 open, 0 decision(s) recorded, 1 resolved during the run.");
}

// ---- document scan and audit --------------------------------------------------------------------

TEST_F(DeferralsTest, ScanReadsSectionsAndTaggedLines) {
    // Under Assumptions, list items and lines starting with a capital "Q:" become entries; a
    // lowercase "q:", a star bullet and plain text do not. "---" counts as a dash item with an
    // empty summary. "#Unknowns" ends the section without opening another, while the indented
    // Deviations heading does open one. Outside sections, a line needs a tag to count.
    write_doc("docs/planning/checkout-plan.md",
              "# Plan\n"
              "intro (decided autonomously)\n"
              "## Assumptions\n"
              "- kept the cache (decided autonomously)\n"
              "  - nested item\n"
              "plain paragraph\n"
              "\n"
              "Q: who owns retries?\n"
              "q: not this\n"
              "* nor this\n"
              "---\n"
              "#Unknowns\n"
              "- outside now\n"
              "   ## Deviations\n"
              "- used a queue [product]\n"
              "## Decision taken (decided autonomously)\n"
              "#### Unknowns\n"
              "- still outside [engineering - unresolved]\n");
    const std::vector<Entry> entries = scan_docs_for_slug(root(), "checkout");
    std::vector<std::string> seen;
    for (const Entry& e : entries) seen.push_back(e.role + "|" + e.kind + "|" + e.summary + "|" + e.pointer);
    // The autonomous tag overrides the section's kind, as with the cache item, but [product] does
    // not: under Deviations that item stays deferred. The section also changes the role there,
    // from planner to implementer. Pointers count lines from 1.
    EXPECT_THAT(seen, ElementsAre("planner|autonomous|intro (decided autonomously)|docs/planning/checkout-plan.md#L2",
                                  "planner|autonomous|kept the cache (decided autonomously)|docs/planning/checkout-plan.md#L4",
                                  "planner|downscoped|nested item|docs/planning/checkout-plan.md#L5",
                                  "planner|downscoped|Q: who owns retries?|docs/planning/checkout-plan.md#L8",
                                  "planner|downscoped||docs/planning/checkout-plan.md#L11",
                                  "implementer|deferred|used a queue [product]|docs/planning/checkout-plan.md#L15",
                                  "planner|autonomous|## Decision taken (decided autonomously)|docs/planning/checkout-plan.md#L16",
                                  "planner|unresolved|still outside [engineering - unresolved]|docs/planning/checkout-plan.md#L18"));
    EXPECT_GT(entries.front().ts, 0.0);
    // The slug occurs only in the directory name here, and the tagged line adds no entry.
    write_doc("docs/checkout/plan.md", "- x [product]\n");
    EXPECT_EQ(scan_docs_for_slug(root(), "checkout").size(), entries.size());
    // This path holds both research and planning, and research decides the role even though it
    // lies above the docs directory.
    EXPECT_EQ(_role_for_doc("/srv/research/shop/docs/planning/x.md", std::nullopt), "researcher");
    EXPECT_EQ(_role_for_doc("/srv/shop/notes/x.md", std::nullopt), "unknown");
}

// Without a slug, sessions and documents are both listed, each group in name order whatever the
// order of writing. A session holding only a retraction, a document without findings and the flat
// session get no heading.
TEST_F(DeferralsTest, AuditPrefersLedgersAndListsSessionsBeforeDocuments) {
    EXPECT_EQ(audit(root(), std::nullopt), "No deferrals found under " + root() + ".");
    EXPECT_EQ(audit(root(), "nope"), "No deferrals found (doc scan, slug 'nope').");

    write_doc("docs/research/r.md", "- a [product]\n");
    // This item has no tag, so it is the Open Questions section that makes it an entry, whereas
    // the one in r.md has no section and counts through its tag.
    write_doc("docs/design/d.md", "## Open Questions\n- b\n");
    write_doc("docs/design/empty.md", "nothing here\n");
    write_doc("docs/design/x-checkout.md", "## Open Questions\n- from the doc\n");
    append_entry(root(), "b7", {.role = "planner", .kind = "deferred", .summary = "B", .pointer = "docs/x-checkout.md"},
                 clock);
    append_entry(root(), "a3", {.role = "planner", .kind = "unresolved", .summary = "A", .pointer = "docs/y.md"}, clock);
    write_ledger("{\"resolves\": \"x\", \"ts\": 1}\n", "c1");
    append_entry(root(), std::nullopt, {.role = "r", .kind = "deferred", .summary = "flat", .pointer = "p"}, clock);

    EXPECT_EQ(audit(root(), std::nullopt),
              "Session a3 (ledger):\n- [planner] unresolved: A (docs/y.md)\n\n"
              "Session b7 (ledger):\n- [planner] deferred: B (docs/x-checkout.md)\n\n"
              "docs/design/d.md (doc scan):\n- [principal] deferred: b (docs/design/d.md#L2)\n\n"
              "docs/design/x-checkout.md (doc scan):\n- [principal] deferred: from the doc (docs/design/x-checkout.md#L2)\n\n"
              "docs/research/r.md (doc scan):\n- [researcher] unresolved: a [product] (docs/research/r.md#L1)");
    // A ledger pointer matches the slug, so x-checkout.md is not reported although its name
    // matches too.
    EXPECT_EQ(audit(root(), "checkout"),
              "1 item(s) found (ledger, slug 'checkout'): 1 deferred, 0 downscoped, 0 autonomous, 0 unresolved.\n\n"
              "- [planner] deferred: B (docs/x-checkout.md)");
    // No ledger pointer contains "r.md", so the audit falls back to the documents. The first 30
    // characters are enough to show the count and the source.
    EXPECT_EQ(audit(root(), "r.md").substr(0, 30), "1 item(s) found (doc scan, slu");
}

}  // namespace
}  // namespace zembrel::state::deferrals
