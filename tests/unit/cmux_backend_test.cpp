// The cmux backend's titles, instance state file, discovery, building and run metadata, against
// the stand-in cmux (its plain world, where surfaces are records) on a fake clock.
#include "zembrel/backends/cmux/backend.hpp"
#include "zembrel/backends/common/presence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/backends/common/launch.hpp"
#include "zembrel/backends/layouts.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"

namespace zembrel::backends::cmux {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeCall;
using testing::LogCapture;
using testing::SandboxTest;

// U1 contains hex letters, so upper-casing it in the title test gives a different string. U2 is
// digits only and would come out unchanged.
const std::string U1 = "0f1e2d3c-4b5a-4978-8675-a4b3c2d1e0f9";
const std::string U2 = "11111111-2222-4333-8444-555555555555";

// The two roles do not fill the default layout, so an eager build refuses this template. A lazy
// build accepts it even when the layout name is unknown.
config::Template two_role_template(const std::string& layout = "main_left_grid_right") {
    return {.layout = layout,
            .panes = {{.role = "researcher", .command = "claude"}, {.role = "planner", .command = "claude"}},
            .entry_role = "researcher"};
}

class CmuxBackendTest : public SandboxTest {
protected:
    void SetUp() override {
        sandbox.install_fake("cmux");
        sandbox.install_fake("claude");
        ::setenv("ZEMBREL_ISOLATE", "0", 1);
        fs::create_directories(root);
    }

    // The stand-in's world, as its state file holds it.
    Json world() const { return Json::parse(sandbox.read_file("home/.fake-cmux.json")); }
    // Replaces the world behind the backend's back. No cmux command runs, so the recorded calls
    // stay as they were.
    void set_world(const Json& world) const { sandbox.write_file("home/.fake-cmux.json", world.dump(2)); }
    // A workspace of the stand-in in `dir` with one surface per title; its (ref, id, surface refs).
    struct Made {
        // The two names are not interchangeable here: `id` is what a state file stores as
        // "workspace_id", while `ref` is what commands take after "--workspace".
        std::string ref, id;
        std::vector<std::string> surfaces;
    };
    // Builds the workspace through real `cli` calls, one surface per title in the same order, so
    // `surfaces[i]` carries `titles[i]`. These calls are recorded too, which is why tests count
    // from the end of the record or note its size beforehand.
    Made workspace(const std::string& dir, const std::vector<std::string>& titles) const {
        Made made{.ref = cli::workspace_create(dir), .id = {}, .surfaces = {}};
        // Creation yields just the ref, so the id has to be looked up in a listing.
        for (const cli::Json& entry : cli::workspace_list()) {
            if (entry["ref"] == made.ref) made.id = entry["id"];
        }
        // A new workspace already has one surface, which takes the first title. Three titles
        // therefore need two splits.
        made.surfaces.push_back(cli::surface_list(made.id).front()["ref"]);
        while (made.surfaces.size() < titles.size()) {
            // Splits the surface made last, so that new surfaces follow one another in the order
            // of the titles.
            made.surfaces.push_back(cli::new_split("down", {.workspace_ref = made.ref, .surface_ref = made.surfaces.back()}));
        }
        for (std::size_t i = 0; i < titles.size(); ++i) cli::rename_tab({made.ref, made.surfaces[i]}, titles[i]);
        return made;
    }
    std::vector<std::vector<std::string>> cmux_calls() const {
        std::vector<std::vector<std::string>> calls;
        for (const FakeCall& call : sandbox.fake_calls("cmux")) calls.push_back(call.args);
        return calls;
    }
    // Shortens each call to its verb. "rpc" and "workspace" say too little alone, so their second
    // word is added: {"workspace", "create", "--cwd", ...} becomes "workspace create", while
    // {"send", ...} stays "send".
    std::vector<std::string> verbs() const {
        std::vector<std::string> out;
        for (const auto& call : cmux_calls()) out.push_back(call.front() == "rpc" || call.front() == "workspace" ? call[0] + " " + call[1] : call[0]);
        return out;
    }
    // Spells out the path independently of the backend, so a test notices if the backend starts
    // writing somewhere else. It creates nothing.
    fs::path state_file(const std::string& instance) const { return sandbox.home() / ".local/state/zembrel/cmux" / (instance + ".json"); }

    const std::string root = (sandbox.root() / "project").string();
    clock::FakeClock clock;
    // The backend holds a pointer to `clock`, so `clock` must be declared first: members are
    // destroyed in reverse order, and the clock then outlives its user.
    CmuxBackend backend{{.clock = &clock}};
};

// ---- titles and the state file ----------------------------------------------------------------

TEST(CmuxTitles, ParseOnlyTheLookupFormWithALowerCaseUuidAndAPlainRole) {
    EXPECT_EQ(_pane_title(U1, "reviewer"), "zb:" + U1 + ":reviewer");
    EXPECT_EQ(_parse_title(_pane_title(U1, "reviewer")), std::pair(U1, std::string("reviewer")));
    std::string upper = U1;
    // `std::toupper` is undefined for negative values, hence the detour through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each title breaks one rule: an upper-case id, a space in the role, a second colon, text
    // before the prefix, an empty role, and an id of 35 characters instead of 36.
    for (const std::string& title : {_pane_title(upper, "reviewer"), "zb:" + U1 + ":code reviewer", "zb:" + U1 + ":a:b",
                                     "x zb:" + U1 + ":reviewer", "zb:" + U1 + ":", "zb:" + U1.substr(0, 35) + ":reviewer"}) {
        EXPECT_EQ(_parse_title(title), std::nullopt) << title;
    }
    // A plain role may mix cases and hold digits, underscores and hyphens, and it comes back
    // exactly as written.
    EXPECT_EQ(_parse_title("zb:" + U1 + ":Re_view-2"), std::pair(U1, std::string("Re_view-2")));
}

// The folder part goes first, then the text from the last dot on. Leading dots do not start an
// extension, so ".notes" and "a/..x" keep theirs, while "x." loses its final dot. A path ending in
// a slash has no file name and gives an empty slug.
TEST(CmuxSlugs, AreTheFileNameWithoutItsLastExtension) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"docs/plans/auth-refresh.md", "auth-refresh"}, {"archive.tar.gz", "archive.tar"}, {".notes", ".notes"},
        {"notes/", ""}, {"a/..x", "..x"}, {"plain", "plain"}, {"x.", "x"}};
    for (const auto& [doc, slug] : cases) EXPECT_EQ(_derive_slug(doc), slug) << doc;
}

TEST_F(CmuxBackendTest, TheStateFileIsOneAsciiLineReplacedWholeAndAnythingUnreadableIsEmpty) {
    State state = State::object();
    state["slug"] = "caf\xc3\xa9";
    state["surfaces"] = {{"researcher", "surface:1"}};
    _write_state(U1, state);
    // `read_file` takes a path relative to the sandbox root, so the absolute state path is
    // converted first.
    EXPECT_EQ(sandbox.read_file(state_file(U1).lexically_relative(sandbox.root())),
              "{\"slug\": \"caf\\u00e9\", \"surfaces\": {\"researcher\": \"surface:1\"}}");
    EXPECT_EQ(_read_state(U1), state);
    // Writing a state with one key fewer shows that a write replaces the old content. If it
    // merged, "slug" would still be there.
    state.erase("slug");
    _write_state(U1, state);
    EXPECT_EQ(_read_state(U1), state);

    // An empty file, an empty object, a document cut off halfway and valid JSON that is no object
    // must all look the same to a reader: an empty state, without an exception.
    for (const std::string content : {"", "{}", "{\"auto_handoff\": tr", "[1]"}) {
        files::write_text(state_file(U2).string(), content);
        EXPECT_EQ(_read_state(U2), State::object()) << content;
    }
    EXPECT_EQ(_read_state("missing"), State::object());
}

TEST_F(CmuxBackendTest, AnInstanceThatIsNoPlainFileNameReadsAsNothingAndIsNeverWritten) {
    // This file sits one folder above the state files, exactly where "../secret" would lead if the
    // instance were simply joined to the path.
    sandbox.write_file("home/.local/state/zembrel/secret.json", "{\"a\": 1}");
    // Reading and writing differ on purpose: a bad name reads as an empty state, but writing under
    // it throws, so the caller learns that nothing was stored.
    for (const std::string instance : {"../secret", "", ".hidden", "a/b"}) {
        EXPECT_EQ(_read_state(instance), State::object()) << instance;
        EXPECT_THROW(_write_state(instance, {{"a", 2}}), InvalidValue) << instance;
    }
    EXPECT_EQ(sandbox.read_file("home/.local/state/zembrel/secret.json"), "{\"a\": 1}");
}

TEST_F(CmuxBackendTest, EachStateListsOnlyNonEmptyJsonFilesByInstance) {
    const fs::path dir = sandbox.home() / ".local/state/zembrel/cmux";
    // Listing before anything was written must cope with the absent folder and must not create it.
    EXPECT_THAT(_each_state(), IsEmpty());
    EXPECT_FALSE(fs::exists(dir));
    _write_state("x", {{"lazy", true}});
    // An empty state does produce a file, but the listing leaves it out, as it does with
    // "broken.json" below, which reads as empty.
    _write_state("empty", State::object());
    // None of these names ends in exactly ".json". The match is case-sensitive, so "x.JSON" is
    // skipped as well, although its content is a valid state.
    for (const std::string name : {"x.json.bak", "x.JSON", "notes.txt", "x.lock"}) files::write_text((dir / name).string(), "{\"a\": 1}");
    files::write_text((dir / "broken.json").string(), "{");
    const auto states = _each_state();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].first, "x");
    EXPECT_EQ(states[0].second, State({{"lazy", true}}));
}

TEST_F(CmuxBackendTest, WritersInOtherProcessesTakeTurnsAndKeepEachOthersKeys) {
    // A key from before the fork, to show that the writers also keep what none of them wrote.
    _write_state(U1, {{"workspace_id", "w"}});
    std::vector<pid_t> children;
    for (int writer = 0; writer < 4; ++writer) {
        // Real processes are needed here, since a lock that works between threads might not hold
        // between processes.
        const pid_t child = ::fork();
        if (child == 0) {
            // Each step reads the file, adds one key of its own, such as "k2_17", and writes the
            // whole state back. The child then leaves through `_exit`, which skips destructors and
            // exit handlers, so it cannot tear down the sandbox its parent is still using.
            for (int i = 0; i < 25; ++i) {
                _update_state(U1, [&](State& state) { state["k" + std::to_string(writer) + "_" + std::to_string(i)] = i; });
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // Zero means the child exited normally with code 0. A crash or an uncaught exception would
        // show up as another value.
        EXPECT_EQ(status, 0);
    }
    // One key from the start plus 4 writers with 25 keys each makes 101. If two writers had read
    // the same old state, the later write would have dropped the other's key and the count would
    // be lower.
    EXPECT_EQ(_read_state(U1).size(), 1u + 4 * 25);
}

// ---- discovery ----------------------------------------------------------------------------------

TEST_F(CmuxBackendTest, FindsTheFirstWorkspaceOfTheFolderThatAStateFileOrALookupTitleNames) {
    // Listed first for the folder, but neither a state file nor a tab title ties it to an
    // instance, so the search has to pass over it.
    const Made unknown = workspace(root, {"just a shell"});
    // "planner tab" is not in the lookup form, so this workspace can be recognised solely by the
    // state file written below.
    const Made built = workspace(root, {"planner tab"});
    const Made other = workspace(root + "-other", {"x"});
    _write_state(U1, {{"workspace_id", built.id}, {"surfaces", {{"planner", built.surfaces[0]}}}});
    _write_state(U2, {{"workspace_id", other.id}});

    const WindowPtr found = backend.find_workspace(root);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(as_cmux_window(found), CmuxWindow(built.ref, U1));
    // The folder is compared as written: the same path with a trailing slash does not match.
    EXPECT_EQ(backend.find_workspace(root + "/"), nullptr);

    // Workspaces are found per folder, never enumerated, and never closed: neither asks cmux.
    const std::size_t asked = cmux_calls().size();
    EXPECT_THAT(backend.list_windows(), IsEmpty());
    backend.close_window_if_empty(std::make_shared<const CmuxWindow>(unknown.ref, ""));
    EXPECT_EQ(cmux_calls().size(), asked);

    // Without a state file, a tab in the lookup form names the instance; the first one wins.
    const std::string dir = root + "-titled";
    // Two tabs name different instances, U2 before U1. The U2 state file from above points to
    // another workspace, so it is deleted before the search.
    const Made titled = workspace(dir, {"shell", _pane_title(U2, "reviewer"), "zb:" + U1 + ":planner"});
    (void)titled;
    ::unlink(state_file(U2).c_str());
    EXPECT_EQ(as_cmux_window(backend.find_workspace(dir)).instance, U2);
    (void)unknown;
}

TEST_F(CmuxBackendTest, RolePanesComeFromTheRecordedSurfacesWhileTheStateHasThem) {
    // The middle tab has a proper lookup title but stays out of the state below, which tests
    // whether the backend falls back to titles.
    const Made made = workspace(root, {"a", _pane_title(U1, "reviewer"), "c"});
    // Planner is recorded before researcher although its tab comes later, so the listing below can
    // show that it follows the order of the record and not that of the tabs.
    _write_state(U1, {{"workspace_id", made.id}, {"surfaces", {{"planner", made.surfaces[2]}, {"researcher", made.surfaces[0]}}}});
    // No workspace lives in "/elsewhere". A hit therefore proves that the workspace was found
    // through the recorded id and not through its folder.
    const auto pane = [&](const std::string& role) { return backend.find_role_pane({.marker = "/elsewhere", .role = role, .instance = U1}); };
    ASSERT_NE(pane("planner"), nullptr);
    EXPECT_EQ(as_cmux_pane(pane("planner")), CmuxPane(made.surfaces[2], made.ref));
    // A role the state does not record is not found by its lookup title.
    EXPECT_EQ(pane("reviewer"), nullptr);

    std::vector<std::pair<std::string, std::string>> listed;
    for (const RolePane& each : backend.each_pane({.marker = "/elsewhere", .instance = U1})) {
        listed.emplace_back(each.role, as_cmux_pane(each.pane).surface_ref);
    }
    EXPECT_THAT(listed, ElementsAre(std::pair{std::string("planner"), made.surfaces[2]}, std::pair{std::string("researcher"), made.surfaces[0]}));

    // A recorded surface that cmux no longer lists is gone.
    Json w = world();
    // Index 2 is the planner's surface; the researcher's, at index 0, stays and is the one pane
    // still listed.
    w["workspaces"][0]["surfaces"].erase(2);
    set_world(w);
    EXPECT_EQ(pane("planner"), nullptr);
    EXPECT_EQ(backend.each_pane({.marker = "/elsewhere", .instance = U1}).size(), 1u);

    // A recorded workspace id that no live workspace has: nothing, titles are not scanned.
    _write_state(U1, {{"workspace_id", "gone"}, {"surfaces", {{"researcher", made.surfaces[0]}}}});
    EXPECT_EQ(pane("researcher"), nullptr);
    // The marker is the workspace's own folder this time, and even that does not bring it back
    // once the recorded id is stale.
    EXPECT_THAT(backend.each_pane({.marker = root, .instance = U1}), IsEmpty());
}

TEST_F(CmuxBackendTest, WithoutAStateFileRolePanesAreFoundByTheirExactLookupTitle) {
    // The first tab has the display title for people, not the lookup form, and the last names a
    // planner of another instance. So U1 has no planner here, but it has two reviewers.
    const Made made = workspace(root, {common::display_title(std::nullopt, U1, "planner"), _pane_title(U1, "reviewer"),
                                      _pane_title(U1, "reviewer"), _pane_title(U2, "planner")});
    EXPECT_EQ(backend.find_role_pane({.marker = root, .role = "planner", .instance = U1}), nullptr);
    // With two equal titles the single lookup takes the first tab, while `each_pane` below returns
    // both.
    EXPECT_EQ(as_cmux_pane(backend.find_role_pane({.marker = root, .role = "reviewer", .instance = U1})),
              CmuxPane(made.surfaces[1], made.ref));
    std::vector<std::string> roles;
    for (const RolePane& each : backend.each_pane({.marker = root, .instance = U1})) roles.push_back(each.role);
    EXPECT_THAT(roles, ElementsAre("reviewer", "reviewer"));
    // Without an instance, the folder's workspace names it through its first lookup title.
    EXPECT_EQ(backend.find_role_pane({.marker = root, .role = "reviewer"}) != nullptr, true);
}

TEST_F(CmuxBackendTest, ActivatingFocusesTheSurfacesPaneAndSelectsTheWorkspace) {
    const Made made = workspace(root, {"a", "b"});
    backend.activate_pane(make_pane(made.surfaces[1], made.ref));
    // An unknown surface, and then an unknown workspace, are passed over quietly: neither sends a
    // focus command nor throws.
    backend.activate_pane(make_pane("surface:99", made.ref));
    backend.activate_pane(make_pane(made.surfaces[1], "workspace:99"));
    backend.activate_window(std::make_shared<CmuxWindow>(made.ref, U1));
    // Selecting a window, unlike focusing a pane, does not check first. The command goes out even
    // for a workspace that does not exist.
    backend.activate_window(std::make_shared<CmuxWindow>("workspace:99", U1));
    std::vector<std::vector<std::string>> acts;
    for (const auto& call : cmux_calls()) {
        // The lookups behind each activation are recorded as well, so just the calls that change
        // the focus are kept.
        if (call[0] == "focus-pane" || (call[0] == "workspace" && call[1] == "select")) acts.push_back(call);
    }
    // The focus command wants the ref of the pane that holds the surface, not the surface ref
    // itself, so the expected value comes from the world.
    EXPECT_THAT(acts, ElementsAre(ElementsAre("focus-pane", "--workspace", made.ref, "--pane", world()["workspaces"][0]["surfaces"][1]["pane_ref"]),
                                  ElementsAre("workspace", "select", made.ref), ElementsAre("workspace", "select", "workspace:99")));
}

TEST_F(CmuxBackendTest, AFailedListingFindsNothing) {
    // The workspace has to exist before the variables below are set, because this helper uses the
    // same listing that they make fail.
    workspace(root, {_pane_title(U1, "planner")});
    ::setenv("ZEMBREL_FAKE_CMUX_WHEN", "workspace.list", 1);
    ::setenv("ZEMBREL_FAKE_CMUX_EXIT", "1", 1);
    EXPECT_EQ(backend.find_workspace(root), nullptr);
    EXPECT_EQ(backend.find_role_pane({.marker = root, .role = "planner", .instance = U1}), nullptr);
}

// ---- building -----------------------------------------------------------------------------------

TEST_F(CmuxBackendTest, ALazyBuildRecordsItsStateAndTypesTheEntryRolesLaunchLine) {
    // A lazy build starts just the entry role and never looks up the layout, so an unknown layout
    // name does no harm.
    const config::Template template_ = two_role_template("no such layout");
    const WindowPtr window = backend.build_workspace(
        {.marker = root, .root = root, .template_name = "two", .template_ = template_, .auto_handoff = false, .lazy = true});
    const CmuxWindow& built = as_cmux_window(window);
    const Json w = world();
    ASSERT_EQ(w["workspaces"].size(), 1u);
    const std::string id = w["workspaces"][0]["id"];
    const std::string surface = w["workspaces"][0]["surfaces"][0]["ref"];
    EXPECT_EQ(built.workspace_ref, w["workspaces"][0]["ref"]);
    // The pattern is that of a random (version 4) UUID in lower case, the form that lookup titles
    // accept.
    EXPECT_THAT(built.instance, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

    // Compared as text, so the order of the keys and the spacing count too. The template has two
    // roles, but "surfaces" and "agent_pids" name just the researcher, since the planner has not
    // been started.
    EXPECT_EQ(sandbox.read_file(state_file(built.instance).lexically_relative(sandbox.root())),
              "{\"auto_handoff\": false, \"lazy\": true, \"template\": \"two\", \"run_doc\": null, \"run_started\": null, "
              "\"workspace_id\": \"" + id + "\", \"surfaces\": {\"researcher\": \"" + surface + "\"}, \"slug\": null, "
              "\"panes\": {\"" + surface + "\": [160, 48]}, \"agent_pids\": {\"researcher\": \"" +
                  common::agent_pid_path(root, built.instance, "researcher") + "\"}}");
    // Without a run document there is no slug, and the first eight characters of the instance
    // stand in for it in both titles.
    EXPECT_EQ(w["workspaces"][0]["title"], built.instance.substr(0, 8));
    EXPECT_EQ(w["workspaces"][0]["surfaces"][0]["title"], built.instance.substr(0, 8) + " \xc2\xb7 researcher");

    const std::string script = common::launch_script_path(root, built.instance, "researcher");
    // The doubled backslash makes this a backslash followed by the letter n: the line is sent with
    // that escape at its end instead of a separate press of enter.
    EXPECT_EQ(w["workspaces"][0]["surfaces"][0]["typed"], ". " + script + "\\n");
    EXPECT_THAT(files::read_text(script).value_or(""), HasSubstr("export ZEMBREL_TERMINAL=cmux"));
    EXPECT_THAT(cmux_calls().front(), ElementsAre("workspace", "create", "--cwd", root, "--focus", "false"));
    std::vector<std::string> steps = verbs();
    // Screen captures are dropped, leaving the calls whose order matters: the workspace is created
    // and located before it is renamed, and the launch line is sent last.
    steps.erase(std::remove(steps.begin(), steps.end(), "capture-pane"), steps.end());
    EXPECT_THAT(steps, ElementsAre("workspace create", "rpc workspace.list", "rpc surface.list", "rename-workspace", "rename-tab", "send"));
}

TEST_F(CmuxBackendTest, AnEagerBuildOfRolesOtherThanTheLayoutsLeavesNoWorkspaceAndNoState) {
    config::Template template_ = two_role_template();
    try {
        // `lazy` is left at its default, which makes this an eager build, and that needs the
        // template's roles to equal the layout's.
        backend.build_workspace({.marker = root, .root = root, .template_name = "two", .template_ = template_});
        FAIL() << "no error";
    } catch (const InvalidValue& error) {
        // The roles are named in sorted order, although the template lists the researcher first.
        EXPECT_THAT(error.what(), ::testing::StartsWith("Template panes ['planner', 'researcher'] do not match layout "
                                                         "'main_left_grid_right' roles ["));
    }
    // The refusal must come before the first cmux call, or a failed build would leave a workspace
    // behind.
    EXPECT_THAT(cmux_calls(), IsEmpty());
    EXPECT_FALSE(fs::exists(sandbox.home() / ".local/state/zembrel/cmux"));
    template_.layout = "no such layout";
    EXPECT_THROW(backend.build_workspace({.marker = root, .root = root, .template_name = "two", .template_ = template_}), MissingKey);
    // A launch command the pane launch would refuse is refused before cmux is asked for anything.
    template_.panes[0].command = "claude --model .bad";
    try {
        // The layout is still the unknown one from above. A lazy build ignores it, so the bad
        // command is what gets reported.
        backend.build_workspace({.marker = root, .root = root, .template_name = "two", .template_ = template_, .lazy = true});
        FAIL() << "no error";
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(), "Refusing to launch 'researcher': unsafe --model value '.bad'");
    }
    EXPECT_THAT(cmux_calls(), IsEmpty());
    EXPECT_FALSE(fs::exists(sandbox.home() / ".local/state/zembrel/cmux"));
}

TEST_F(CmuxBackendTest, AnEagerBuildSplitsTheLayoutAndRecordsEveryRolesSurface) {
    config::Template template_{.layout = "main_left_grid_right", .panes = {}, .entry_role = "researcher"};
    // The roles are taken from the layout itself, so the template matches it whatever roles it
    // has.
    for (const std::string& role : backends::layouts::get_layout("main_left_grid_right").roles()) {
        template_.panes.push_back({.role = role, .command = "claude", .tools = std::vector<std::string>{"Read"}});
    }
    const WindowPtr window = backend.build_workspace({.marker = root, .root = root, .template_name = "t", .template_ = template_});
    const State state = _read_state(window->instance);
    EXPECT_FALSE(state["lazy"].get<bool>());
    ASSERT_EQ(state["surfaces"].size(), template_.panes.size());
    const Json w = world();
    EXPECT_EQ(w["workspaces"][0]["surfaces"].size(), template_.panes.size());
    for (const Json& surface : w["workspaces"][0]["surfaces"]) {
        // Every surface got a launch line, in contrast to a lazy build, which types one for the
        // entry role.
        EXPECT_THAT(surface["typed"].get<std::string>(), ::testing::EndsWith(".sh\\n"));
    }
    std::size_t splits = 0;
    for (const auto& call : cmux_calls()) {
        if (call[0] == "new-split") {
            ++splits;
            EXPECT_TRUE(call[1] == "right" || call[1] == "down") << call[1];
        }
    }
    // The workspace comes with one surface, so n roles take n - 1 splits.
    EXPECT_EQ(splits, template_.panes.size() - 1);
    // Tools get AskUserQuestion unless the role thinks on its own.
    EXPECT_THAT(files::read_text(common::launch_script_path(root, window->instance, "planner")).value_or(""),
                HasSubstr("AskUserQuestion"));
}

TEST_F(CmuxBackendTest, AFreshWorkspaceThatNeverShowsEndsTheBuildWithWhatWasSeen) {
    // Stand-ins as shell scripts, so that fifty rounds of listings cost no time: one lists no
    // workspace, the other the workspace without any surface.
    const auto cmux_answering = [&](const std::string& name, const std::string& workspaces) {
        // The script appends its second argument, the requested method, to a file. That gives one
        // line per request, which is counted below.
        const fs::path script = sandbox.write_file(
            name + "/cmux", "#!/bin/sh\necho \"$2\" >> '" + (sandbox.root() / name / "calls").string() + "'\ncase \"$2\" in\n  workspace.list) echo '{\"workspaces\": " +
                                workspaces + "}';;\n  *) echo '{\"surfaces\": []}';;\nesac\n");
        fs::permissions(script, fs::perms::owner_all);
        sandbox.install_program("cmux", script);
    };
    const auto failure = [&] {
        try {
            backend._locate_fresh_workspace("workspace:7");
        } catch (const Error& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };

    cmux_answering("lists-nothing", "[]");
    EXPECT_EQ(failure(), "cmux workspace workspace:7 not found right after creation");
    // Each request leaves one line of 15 bytes, so the file size tells the number of polls without
    // parsing the file.
    EXPECT_EQ(sandbox.read_file("lists-nothing/calls").size(), FRESH_WORKSPACE_POLLS * std::string("workspace.list\n").size());
    // The fake clock starts at 1000. There is a wait between polls but none after the last: fifty
    // polls make 49 waits.
    EXPECT_NEAR(clock.monotonic(), 1000.0 + (FRESH_WORKSPACE_POLLS - 1) * FRESH_WORKSPACE_POLL_INTERVAL_SECONDS, 1e-9);

    // Now the workspace is found but stays without surfaces, which must give a message of its own.
    cmux_answering("lists-no-surface", "[{\"ref\": \"workspace:7\", \"id\": \"W7\"}]");
    EXPECT_EQ(failure(), "cmux workspace workspace:7 has no surfaces right after creation");
}

TEST_F(CmuxBackendTest, SplitGoesRightOrDownAndRunShellTypesThenPressesEnter) {
    const Made made = workspace(root, {"a"});
    const PanePtr right = backend.split_pane(make_pane(made.surfaces[0], made.ref), {.vertical = true});
    const PanePtr down = backend.split_pane(make_pane(made.surfaces[0], made.ref), {.vertical = false});
    EXPECT_EQ(as_cmux_pane(right).workspace_ref, made.ref);
    backend.run_shell(down, "echo hi");
    const auto calls = cmux_calls();
    const std::size_t n = calls.size();
    // Counted from the end, because creating the workspace has already added calls at the front.
    EXPECT_THAT(calls[n - 4], ElementsAre("new-split", "right", "--workspace", made.ref, "--surface", made.surfaces[0]));
    EXPECT_THAT(calls[n - 3], ElementsAre("new-split", "down", "--workspace", made.ref, "--surface", made.surfaces[0]));
    // The "--" ends the options, so text that starts with a dash would still be sent as text.
    // Enter follows as a call of its own.
    EXPECT_THAT(calls[n - 2], ElementsAre("send", "--workspace", made.ref, "--surface", as_cmux_pane(down).surface_ref, "--", "echo hi"));
    EXPECT_THAT(calls[n - 1], ElementsAre("send-key", "--workspace", made.ref, "--surface", as_cmux_pane(down).surface_ref, "enter"));
}

TEST_F(CmuxBackendTest, RunRefusesWithoutCmuxOrWithoutItsSocketAndOtherwiseHandsItselfOver) {
    bool entered = false;
    // Comparing addresses shows that the entry function receives this very backend and not a copy.
    const auto entry = [&](TerminalBackend& self) { entered = &self == &backend; };
    {
        LogCapture logs;
        ::setenv("ZEMBREL_FAKE_CMUX_WHEN", "ping", 1);
        ::setenv("ZEMBREL_FAKE_CMUX_EXIT", "1", 1);
        ::setenv("ZEMBREL_FAKE_CMUX_STDERR", "Error: Socket not found", 1);
        // A failed ping ends in an exit request, and what cmux printed to its error output becomes
        // part of the logged line.
        EXPECT_THROW(backend.run(entry), ExitRequest);
        EXPECT_THAT(logs.lines, ElementsAre("cmux is not reachable: Error: Socket not found"));
    }
    ::unsetenv("ZEMBREL_FAKE_CMUX_EXIT");
    backend.run(entry);
    EXPECT_TRUE(entered);
    // Reset, so that the last check can tell whether the run without the program still reached the
    // entry function.
    entered = false;
    sandbox.hide_program("cmux");
    {
        LogCapture logs;
        try {
            backend.run(entry);
            FAIL() << "no exit";
        } catch (const ExitRequest& exit) {
            EXPECT_EQ(exit.status, 1);
        }
        EXPECT_THAT(logs.lines, ElementsAre(std::string(CMUX_NOT_FOUND_HELP)));
    }
    EXPECT_FALSE(entered);
}

// ---- run metadata -----------------------------------------------------------------------------

TEST_F(CmuxBackendTest, RunFactsReadTheStateAndDefaultWhenNothingIsResolved) {
    // There is no instance, and the folder has no workspace that could name one, so every getter
    // falls back to its default.
    const WorkspaceRef none{.marker = root};
    EXPECT_FALSE(backend.get_auto_handoff(none));
    EXPECT_FALSE(backend.get_lazy(none));
    EXPECT_EQ(backend.get_template_name(none), std::nullopt);
    EXPECT_EQ(backend.get_run_id(none), std::nullopt);
    EXPECT_EQ(backend.get_run_doc(none), RunDoc{});
    // With no instance to store under, both setters do nothing: they neither throw nor create a
    // state file.
    backend.set_run_id(none, "r1");
    backend.set_run_doc(none, "a.md", 5.0);
    EXPECT_THAT(_each_state(), IsEmpty());

    const WorkspaceRef ref{.marker = root, .instance = U1};
    // Flags are read by truth value, so 1 is true and 0 is false. Empty strings and a start time
    // of 0 count as not set.
    _write_state(U1, {{"auto_handoff", 1}, {"lazy", 0}, {"template", ""}, {"run_id", ""}, {"run_doc", ""}, {"run_started", 0}});
    EXPECT_TRUE(backend.get_auto_handoff(ref));
    EXPECT_FALSE(backend.get_lazy(ref));
    EXPECT_EQ(backend.get_template_name(ref), std::nullopt);
    EXPECT_EQ(backend.get_run_id(ref), std::nullopt);
    EXPECT_EQ(backend.get_run_doc(ref), RunDoc{});
    _write_state(U1, {{"template", "t"}, {"run_doc", "d.md"}, {"run_started", 7}, {"workspace_id", "w"}, {"panes", {{"s", {1, 2}}}}});
    EXPECT_EQ(backend.get_template_name(ref), "t");
    EXPECT_EQ(backend.get_run_doc(ref), (RunDoc{.doc = "d.md", .started_at = 7.0}));
    backend.set_run_id(ref, "r2");
    EXPECT_EQ(backend.get_run_id(ref), "r2");
    // Setting the run id adds one key at the end and leaves the rest alone, even "panes", which
    // has nothing to do with runs. `dump()` writes no spaces, unlike the state file.
    EXPECT_EQ(_read_state(U1).dump(), "{\"template\":\"t\",\"run_doc\":\"d.md\",\"run_started\":7,\"workspace_id\":\"w\",\"panes\":{\"s\":[1,2]},\"run_id\":\"r2\"}");
}

TEST_F(CmuxBackendTest, TheFirstRunDocumentLabelsTheWorkspaceAndItsTabsUntilARunWithoutOne) {
    const Made made = workspace(root, {"a", "b"});
    // "slug" is present but null, as a build leaves it. That marks a workspace still waiting for
    // its first label.
    _write_state(U1, {{"workspace_id", made.id}, {"surfaces", {{"planner", made.surfaces[1]}, {"researcher", made.surfaces[0]}}}, {"slug", nullptr}});
    const WorkspaceRef ref{.marker = "/elsewhere", .instance = U1};
    const auto renames = [&] {
        std::vector<std::vector<std::string>> out;
        for (const auto& call : cmux_calls()) {
            if (call[0].starts_with("rename")) out.push_back(call);
        }
        return out;
    };
    // The helper has already renamed both tabs, so the comparison below has to skip those calls.
    const std::size_t before = renames().size();
    backend.set_run_doc(ref, "docs/auth-refresh.md", 100.5);
    const std::string dot = " \xc2\xb7 ";
    auto after = renames();
    // The workspace is renamed first, then the tabs in the order in which the state records them,
    // which is why the planner comes before the researcher.
    EXPECT_THAT(std::vector(after.begin() + static_cast<long>(before), after.end()),
                ElementsAre(ElementsAre("rename-workspace", "--workspace", made.ref, "--", "auth-refresh"),
                            ElementsAre("rename-tab", "--workspace", made.ref, "--surface", made.surfaces[1], "--", "auth-refresh" + dot + "planner"),
                            ElementsAre("rename-tab", "--workspace", made.ref, "--surface", made.surfaces[0], "--", "auth-refresh" + dot + "researcher")));
    EXPECT_EQ(_read_state(U1)["slug"], "auth-refresh");

    // A slug is already recorded, so a second document changes the run's facts but not the labels.
    backend.set_run_doc(ref, "docs/other.md", 200.0);
    backend.set_run_doc(ref, std::nullopt, 300.0);
    EXPECT_EQ(renames().size(), after.size());
    // A run without a document drops the slug but renames nothing, so the old labels stay visible
    // until "next.md" brings new ones.
    EXPECT_FALSE(_read_state(U1).contains("slug"));
    EXPECT_EQ(backend.get_run_doc(ref), (RunDoc{.doc = std::nullopt, .started_at = 300.0}));
    backend.set_run_doc(ref, "next.md", 400.0);
    EXPECT_EQ(renames().back(), (std::vector<std::string>{"rename-tab", "--workspace", made.ref, "--surface", made.surfaces[0], "--", "next" + dot + "researcher"}));

    // A state without "surfaces" (not written by a build) never gets a slug.
    _write_state(U2, {{"workspace_id", made.id}});
    backend.set_run_doc({.marker = root, .instance = U2}, "x.md", 1.0);
    EXPECT_FALSE(_read_state(U2).contains("slug"));
}

}  // namespace
}  // namespace zembrel::backends::cmux
