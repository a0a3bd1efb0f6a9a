/*
 * Checks how facts about a run are derived, stored as pane options and read back. `set_run_doc`
 * stores the document on the panes and turns its name into a slug for pane titles and session
 * names. Plain tests feed hand-made rows to the getters; the fixture's tests tag panes in a real
 * tmux server, pass the listed rows to a setter and list again. Rows are a snapshot, so
 * `workspace_rows` has to be called again to see what a setter wrote.
 */
#include "zembrel/backends/tmux/runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_server.hpp"
#include "zembrel/backends/tmux/cli.hpp"

namespace zembrel::backends::tmux {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::LogCapture;
using testing::SandboxTest;

// The folder part, one leading date and one `.md` suffix are removed, and runs of other characters
// collapse into a dash. The two long titles come out at 30 and 29 characters: a further `-refund`
// would make 37 and `-api` 33, so the end is cut, without leaving a dash there. When nothing
// remains the slug is `run`.
TEST(TmuxRunSlug, MakesASessionNameSlugOfEveryRunDocument) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"docs/plans/2024-05-01-Add OAuth login.md", "add-oauth-login"},
        {"notes/2025-01-15-Refactor the payment retry and refund flows.MD", "refactor-the-payment-retry-and"},
        {"Add paging to the orders list API endpoint.md", "add-paging-to-the-orders-list"},
        {"README.md", "readme"},
        {"docs/plan.md.md", "plan-md"},
        {"2024-05-01-2024-06-01-sync.md", "2024-06-01-sync"},
        {"docs/plans/2024-5-1-fix.md", "2024-5-1-fix"},
        {"R\u00e9sum\u00e9 export final.md", "r-sum-export-final"},
        {"plan.mdx", "plan-mdx"},
        {"plans/", "run"},
        {"2024-05-01-.md", "run"},
        {"", "run"},
        // Beyond the table: surrounding white space, a date in other decimal digits, a backslash.
        {"  \tdocs/x.Md \n", "x"},
        {"\u0662\u0660\u0662\u0664-\u0660\u0665-\u0660\u0661-fix.md", "fix"},
        {"a\\b.md", "a-b"},
    };
    for (const auto& [doc, slug] : cases) EXPECT_EQ(_slugify_run_doc(doc), slug) << doc;
}

// Cuts before the second dash; a name with fewer than two dashes is returned whole, even when
// empty.
TEST(TmuxRunSlug, SessionPrefixIsTheFirstTwoFields) {
    EXPECT_EQ(_session_prefix("zb-1a2b3c4d-3f2a9c1e"), "zb-1a2b3c4d");
    EXPECT_EQ(_session_prefix("zb-1a2b3c4d-add-oauth-login"), "zb-1a2b3c4d");
    EXPECT_EQ(_session_prefix("zb-1a2b3c4d"), "zb-1a2b3c4d");
    EXPECT_EQ(_session_prefix("scratch"), "scratch");
    EXPECT_EQ(_session_prefix(""), "");
}

// Builds a listed row from defaults; a field passed in is added or replaces the default of the
// same name.
tmux::text::Row row(std::initializer_list<std::pair<const std::string, std::string>> fields) {
    tmux::text::Row r{{"pane_id", "%1"}, {"session_name", "zb-00000000-aaaaaaaa"}};
    for (const auto& [k, v] : fields) r[k] = v;
    return r;
}

TEST(TmuxRunFacts, GettersReadTheFirstRowAndDefaultWithoutOne) {
    EXPECT_FALSE(get_auto_handoff({}));
    EXPECT_FALSE(get_lazy({}));
    EXPECT_EQ(get_template_name({}), std::nullopt);
    EXPECT_EQ(get_run_id({}), std::nullopt);
    EXPECT_EQ(get_run_doc({}), (RunDoc{}));

    // Flags are on only for exactly "1".
    for (const std::string value : {"0", "", "true", "yes", " 1", "1 "}) {
        const Rows rows{row({{"@zb_auto_handoff", value}, {"@zb_lazy", value}})};
        EXPECT_FALSE(get_auto_handoff(rows)) << value;
        EXPECT_FALSE(get_lazy(rows)) << value;
    }
    // The first row decides, whatever the others hold; an absent field reads like an empty one.
    const Rows rows{row({{"@zb_auto_handoff", "1"}, {"@zb_lazy", "1"}, {"@zb_template", "fullstack"},
                         {"@zb_run_id", "r-7"}, {"@zb_run_doc", "docs/a.md"}, {"@zb_run_started", "1700000000.25"}}),
                    row({{"@zb_auto_handoff", "0"}, {"@zb_template", "other"}})};
    EXPECT_TRUE(get_auto_handoff(rows));
    EXPECT_TRUE(get_lazy(rows));
    EXPECT_EQ(get_template_name(rows), "fullstack");
    EXPECT_EQ(get_run_id(rows), "r-7");
    EXPECT_EQ(get_run_doc(rows), (RunDoc{"docs/a.md", 1700000000.25}));
    const Rows bare{row({})};
    EXPECT_EQ(get_template_name(bare), std::nullopt);
    EXPECT_EQ(get_run_doc(bare), (RunDoc{}));
}

TEST(TmuxRunFacts, RunStartReadsZeroAsZeroAndAStrayTextAsNoneWithAWarning) {
    // Zero is a valid start time and must stay distinct from a missing one.
    EXPECT_EQ(get_run_doc({row({{"@zb_run_started", "0.0"}})}), (RunDoc{std::nullopt, 0.0}));
    EXPECT_EQ(get_run_doc({row({{"@zb_run_started", "1e3"}})}).started_at, 1000.0);
    LogCapture logs;
    // A start time that cannot be parsed is dropped alone: the document of the same row is still
    // returned, and the log quotes the bad text.
    EXPECT_EQ(get_run_doc({row({{"@zb_run_doc", "d.md"}, {"@zb_run_started", "yesterday"}})}),
              (RunDoc{"d.md", std::nullopt}));
    EXPECT_THAT(logs.lines, ElementsAre(HasSubstr("'yesterday'")));
}

class TmuxRunsTest : public SandboxTest {
protected:
    const std::string marker = "/work/project";
    // The two ids differ in their first characters because those end up in session names: `bbbb`,
    // for example, becomes the suffix when a name is taken.
    const std::string inst_a = "aaaa1111-0000-4000-8000-000000000001";
    const std::string inst_b = "bbbb2222-0000-4000-8000-000000000002";

    // One session per instance, named as a build names it, with panes for `roles`.
    void workspace(const std::string& session, const std::string& instance, const std::vector<std::string>& roles) {
        std::string pane = testing::start_session(session, "sleep 100000");
        for (std::size_t i = 0; i < roles.size(); ++i) {
            // The first role uses the pane the session starts with; each later role splits the
            // pane before it, so three roles give three panes.
            if (i > 0) pane = tmux::cli::split_window(pane, {.vertical = true});
            testing::tag_pane(pane, {.marker = marker, .instance = instance, .role = roles[i]});
        }
    }

    std::string title(const std::string& pane) {
        return tmux::cli::run({"display-message", "-p", "-t", pane, "#{pane_title}"});
    }
};

TEST_F(TmuxRunsTest, ARunDocumentIsStoredOnEveryPaneAndNamesEachInstancesSession) {
    workspace("zb-12345678-aaaa1111", inst_a, {"researcher", "planner"});
    workspace("zb-12345678-bbbb2222", inst_b, {"implementer"});
    testing::start_session("unrelated", "sleep 100000");

    // Both sessions have the prefix `zb-12345678`, so both want `zb-12345678-add-oauth-login`. One
    // gets it, and the other adds the first four characters of its instance id, giving `-bbbb`.
    // The untagged session is not among the rows and stays as it is.
    set_run_doc(testing::workspace_rows(marker), "docs/plans/2024-05-01-Add OAuth login.md", 1700000123.456789);

    EXPECT_THAT(testing::session_names(), UnorderedElementsAre("zb-12345678-add-oauth-login",
                                                               "zb-12345678-add-oauth-login-bbbb", "unrelated"));
    const Rows rows = testing::workspace_rows(marker);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        // The time is compared exactly, so the text stored in the option must keep enough digits
        // to give the same double back.
        EXPECT_EQ(get_run_doc({r}), (RunDoc{"docs/plans/2024-05-01-Add OAuth login.md", 1700000123.456789}));
        EXPECT_EQ(title(r.at("pane_id")), "add-oauth-login \u00b7 " + r.at("@zb_role"));
    }

    // The same document again changes no name; clearing it keeps names and titles.
    set_run_doc(testing::workspace_rows(marker), "docs/plans/2024-05-01-Add OAuth login.md", 1700000200.0);
    // A session's own current name does not count as taken; if it did, repeating the document
    // would add a suffix.
    EXPECT_THAT(testing::session_names(), UnorderedElementsAre("zb-12345678-add-oauth-login",
                                                               "zb-12345678-add-oauth-login-bbbb", "unrelated"));
    set_run_doc(testing::workspace_rows(marker), std::nullopt, 0.0);
    // Clearing still stores the time: the document reads as missing while 0.0 comes back as a
    // value.
    EXPECT_EQ(get_run_doc(testing::workspace_rows(marker)), (RunDoc{std::nullopt, 0.0}));
    EXPECT_THAT(testing::session_names(), UnorderedElementsAre("zb-12345678-add-oauth-login",
                                                               "zb-12345678-add-oauth-login-bbbb", "unrelated"));
    EXPECT_EQ(title(rows.front().at("pane_id")), "add-oauth-login \u00b7 researcher");

    // A new document for one instance renames only its session, keeping the prefix.
    set_run_doc(testing::workspace_rows(marker, inst_b), "notes/README.md", 5.0);
    // The `-bbbb` suffix goes as well, since only the first two fields are kept and the new name
    // is free.
    EXPECT_THAT(testing::session_names(),
                UnorderedElementsAre("zb-12345678-add-oauth-login", "zb-12345678-readme", "unrelated"));
    EXPECT_EQ(get_run_doc(testing::workspace_rows(marker, inst_a)), (RunDoc{std::nullopt, 0.0}));
}

TEST_F(TmuxRunsTest, ASessionWithoutInstanceWhoseNameIsTakenKeepsItsName) {
    testing::start_session("zb-12345678-readme", "sleep 100000");
    const std::string pane = testing::start_session("zb-12345678-cccc3333", "sleep 100000");
    // With an empty instance there is no suffix to fall back on, so the taken `zb-12345678-readme`
    // leaves this session unrenamed.
    testing::tag_pane(pane, {.marker = marker, .instance = "", .role = "chief"});
    testing::start_session("plain", "sleep 100000");
    const std::string lone = tmux::cli::split_window(testing::start_session("solo", "sleep 100000"), {});
    testing::tag_pane(lone, {.marker = "/other", .instance = "dddd", .role = "chief"});

    set_run_doc(testing::workspace_rows(marker), "README.md", 1.0);
    set_run_doc(testing::workspace_rows("/other"), "Ship it.md", 1.0);
    // A name without "-" is its own prefix.
    EXPECT_THAT(testing::session_names(), UnorderedElementsAre("zb-12345678-readme", "zb-12345678-cccc3333", "plain",
                                                               "solo-ship-it"));
}

TEST_F(TmuxRunsTest, RunIdIsStoredOnEveryMatchingPaneOnly) {
    workspace("zb-12345678-aaaa1111", inst_a, {"researcher", "planner"});
    workspace("zb-12345678-bbbb2222", inst_b, {"implementer"});
    // The rows passed in set the reach: only panes of this instance are written, and unlike a run
    // document a run id renames no session.
    set_run_id(testing::workspace_rows(marker, inst_a), "run-42");
    EXPECT_EQ(get_run_id(testing::workspace_rows(marker, inst_a)), "run-42");
    EXPECT_EQ(get_run_id(testing::workspace_rows(marker, inst_b)), std::nullopt);
    for (const auto& r : testing::workspace_rows(marker, inst_a)) EXPECT_EQ(r.at("@zb_run_id"), "run-42");
    set_run_id(testing::workspace_rows(marker, inst_a), "");
    EXPECT_EQ(get_run_id(testing::workspace_rows(marker)), std::nullopt);
    EXPECT_THAT(testing::session_names(), UnorderedElementsAre("zb-12345678-aaaa1111", "zb-12345678-bbbb2222"));
}

TEST_F(TmuxRunsTest, ControlCharactersInStoredValuesCannotAddOrShiftRows) {
    workspace("zb-12345678-aaaa1111", inst_a, {"researcher", "planner"});
    // Listed raw, the line break would start a new row for `%99` and each `\x1f` would shift later
    // values into other fields. The final "1" is a literal of its own because `\x1f1` would be
    // read as one longer hex escape.
    const std::string forged = std::string("a.md\n%99") + '\x1f' + "zb-x" + '\x1f' + marker + '\x1f' + inst_a +
                               '\x1f' + "chief\x1f" + "1";
    LogCapture logs;
    set_run_doc(testing::workspace_rows(marker), forged, 2.5);
    set_run_id(testing::workspace_rows(marker), "id\n%98\x1f" + marker);

    // Lists without a marker filter, so a forged row under another workspace would be counted too.
    const Rows all = tmux::cli::list_panes_all(testing::PANE_FIELDS);
    ASSERT_EQ(all.size(), 2u);
    const Rows rows = testing::workspace_rows(marker);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.at("@zb_role") == "researcher" || r.at("@zb_role") == "planner", true) << r.at("@zb_role");
        EXPECT_EQ(r.at("@zb_run_doc"), "a.md%99zb-x" + marker + inst_a + "chief1");
        EXPECT_EQ(r.at("@zb_run_started"), "2.5");
        EXPECT_EQ(r.at("@zb_run_id"), "id%98" + marker);
    }
    EXPECT_GE(logs.count("Dropped control characters"), 4u);
}

TEST_F(TmuxRunsTest, APaneGoneSinceTheListingStopsTheWritesBeforeAnyRename) {
    workspace("zb-12345678-aaaa1111", inst_a, {"researcher", "planner", "reviewer"});
    const Rows rows = testing::workspace_rows(marker);
    tmux::cli::run({"kill-pane", "-t", rows[1].at("pane_id")});
    // Panes are written in row order: the first keeps its new document, the missing second one
    // ends the loop, and nothing is rolled back. The session keeps its name because renames come
    // after the writes.
    EXPECT_THROW(set_run_doc(rows, "README.md", 1.0), tmux::cli::TmuxCommandError);
    EXPECT_EQ(testing::workspace_rows(marker)[0].at("@zb_run_doc"), "README.md");
    EXPECT_EQ(row_value(testing::workspace_rows(marker)[1], "@zb_run_doc"), "");  // the pane after it
    EXPECT_THAT(testing::session_names(), ElementsAre("zb-12345678-aaaa1111"));
}

}  // namespace
}  // namespace zembrel::backends::tmux
