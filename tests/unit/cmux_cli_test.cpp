/*
 * These tests run the cmux command wrappers against a fake cmux program inside a sandbox and
 * compare the argument lists it recorded with the expected command lines. The fixture installs the
 * fake before each test, and a test steers the fake's answers through environment variables that
 * must be set before the wrapper under test is called. The recorded calls pile up over a whole
 * test, set-up commands included, so tests either note the count beforehand or pick out the calls
 * they want. Text sending also takes a clock, which lets a test see where the pauses fall between
 * commands.
 */
#include "zembrel/backends/cmux/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/sandbox.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::backends::cmux::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeCall;
using testing::SandboxTest;

// A fake clock that notes, for each pause, how many cmux commands had run before it.
class PauseLog : public clock::FakeClock {
public:
    // Keeps only a reference to the sandbox, so the sandbox must outlive this clock.
    explicit PauseLog(const testing::Sandbox& sandbox) : sandbox_(sandbox) {}
    void sleep(double seconds) override {
        // The count is read at the moment of the pause, so each pair ties a pause to the command
        // it follows. Comparing durations alone would not show whether a pause came before,
        // between or after the sends.
        pauses.emplace_back(seconds, sandbox_.fake_calls("cmux").size());
        FakeClock::sleep(seconds);
    }
    std::vector<std::pair<double, std::size_t>> pauses;

private:
    const testing::Sandbox& sandbox_;
};

class CmuxCliTest : public SandboxTest {
protected:
    void SetUp() override { sandbox.install_fake("cmux"); }

    // Returns the argument lists in the order the calls were recorded, without the program name: a
    // call of cmux ping gives just "ping".
    std::vector<std::vector<std::string>> cmux_calls() const {
        std::vector<std::vector<std::string>> calls;
        for (const FakeCall& call : sandbox.fake_calls("cmux")) calls.push_back(call.args);
        return calls;
    }
    // Makes the fake answer each call whose arguments hold `when`: with `exit` (and `out`, `err`)
    // doing nothing; without, `out` in place of its answer when given.
    static void answer(const std::string& when, std::optional<int> exit, const std::optional<std::string>& out = std::nullopt,
                       const std::string& err = "") {
        // Clears what an earlier answer() in the same test left behind. Without this, a forced
        // exit status of 1 would still hold when a later call asks only for different output, and
        // the test would see a refusal instead. The other two variables need no clearing, since
        // they are overwritten on each call.
        for (const char* name : {"ZEMBREL_FAKE_CMUX_EXIT", "ZEMBREL_FAKE_CMUX_STDOUT", "ZEMBREL_FAKE_CMUX_STDERR"}) unsetenv(name);
        setenv("ZEMBREL_FAKE_CMUX_WHEN", when.c_str(), 1);
        if (exit) setenv("ZEMBREL_FAKE_CMUX_EXIT", std::to_string(*exit).c_str(), 1);
        if (out) setenv("ZEMBREL_FAKE_CMUX_STDOUT", out->c_str(), 1);
        setenv("ZEMBREL_FAKE_CMUX_STDERR", err.c_str(), 1);
    }
    // A fixed target for tests that force a refusal, where no workspace has to be created first.
    // Its workspace reference is the text those tests hand to answer() as the match.
    static const SurfaceTarget& target() {
        static const SurfaceTarget t{.workspace_ref = "workspace:1", .surface_ref = "surface:3"};
        return t;
    }
    // A workspace in the fake's world; its first surface.
    SurfaceTarget created() {
        // Creation yields a reference, while surface_list() is given the id, so the id is looked
        // up through the listing. Taking the front entry relies on this being the first workspace
        // in the fake's world. These lookups are cmux commands too and show up in the recorded
        // calls.
        const std::string ref = workspace_create(sandbox.root().string());
        const std::string id = workspace_list().front()["id"];
        return {.workspace_ref = ref, .surface_ref = surface_list(id).front()["ref"]};
    }
};

// Counts code points, not bytes: 200 accented letters take 400 bytes in UTF-8 but have length 200.
std::size_t length(const std::string& text) { return pyfmt::decode_utf8(text).size(); }

// Each case checks the chunk lengths and also that the chunks joined together give back the text,
// so a cut can neither drop nor repeat a character.
TEST(CmuxSendChunks, CutsEveryTwoHundredCodePointsAndKeepsATrailingEscapeWithItsCharacter) {
    const std::string a200(200, 'a');
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";
    struct Case {
        std::string text;
        std::vector<std::size_t> lengths;
    };
    // A backslash escape that ends the text counts as one unit with the character before it, so a
    // chunk can exceed 200. With 200 letters and a final escape, the last letter and the escape
    // form the 200th unit, giving 202 code points. With 199 letters it is the 199th unit, giving
    // 201. One letter more than 200 moves the unit to the second chunk: 200 and 3. A real newline
    // is an ordinary character, and empty text still yields one empty chunk.
    const std::vector<Case> cases{
        {"", {0}},
        {a200, {200}},
        {a200 + "b", {200, 1}},
        {a200 + a200, {200, 200}},
        {a200 + a200 + "c", {200, 200, 1}},
        {"\\n", {2}},
        {a200 + "\\n", {202}},
        {a200 + "b\\n", {200, 3}},
        {std::string(199, 'a') + "\\t", {201}},
        {accented, {200}},
        {std::string(199, 'a') + "\\n" + std::string(99, 'z'), {200, 100}},
        {std::string(10, 'a') + "\n", {11}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> chunks = send_chunks(c.text);
        std::vector<std::size_t> lengths;
        std::string joined;
        for (const std::string& chunk : chunks) {
            lengths.push_back(length(chunk));
            joined += chunk;
        }
        EXPECT_EQ(lengths, c.lengths) << c.text;
        EXPECT_EQ(joined, c.text);
    }
    // A backslash-n at positions 199 and 200 is split between two chunks like any characters.
    EXPECT_EQ(send_chunks(std::string(199, 'a') + "\\n" + std::string(99, 'z'))[1].front(), 'n');
    // Two backslashes and an n end in the escape; nothing is changed.
    EXPECT_THAT(send_chunks("x\\\\n"), ElementsAre("x\\\\n"));
}

TEST_F(CmuxCliTest, SendsALongTextInThreeCommandsAtLeastAPauseApart) {
    const SurfaceTarget surface = created();
    // Creating the workspace has already run some commands, so the count so far marks where the
    // sends begin.
    const std::size_t before = sandbox.fake_calls("cmux").size();
    const std::string text = std::string(200, 'a') + std::string(200, 'b') + std::string(50, 'c');
    PauseLog clock(sandbox);
    send_text(surface, text, clock);

    const auto send = [&](const std::string& chunk) {
        // The double dash ends the options, so a chunk that starts with a dash is still taken as
        // text.
        return std::vector<std::string>{"send", "--workspace", surface.workspace_ref, "--surface", surface.surface_ref, "--", chunk};
    };
    const std::vector<std::vector<std::string>> calls = cmux_calls();
    EXPECT_THAT(std::vector(calls.begin() + static_cast<long>(before), calls.end()),
                ElementsAre(send(std::string(200, 'a')), send(std::string(200, 'b')), send(std::string(50, 'c'))));
    // One pause after the first and the second command, none after the last.
    EXPECT_THAT(clock.pauses, ElementsAre(std::pair{SEND_CHUNK_PAUSE_SECONDS, before + 1}, std::pair{SEND_CHUNK_PAUSE_SECONDS, before + 2}));
}

// The first chunk has already been delivered when the second is refused, so a failure can leave
// part of the text in the surface. The final "c" must not be sent after it, as that would leave a
// gap in the text.
TEST_F(CmuxCliTest, ARefusedChunkEndsTheTextThere) {
    const SurfaceTarget surface = created();
    // Only the second chunk's arguments contain 200 letters b, so the first send succeeds and just
    // the second is refused.
    answer(std::string(200, 'b'), 1, "", "Error: surface gone");
    clock::FakeClock clock;
    try {
        send_text(surface, std::string(200, 'a') + std::string(200, 'b') + "c", clock);
        FAIL() << "no error";
    } catch (const CmuxCommandError& error) {
        EXPECT_STREQ(error.what(), "Error: surface gone");
        EXPECT_EQ(error.returncode(), 1);
    }
    std::vector<std::string> chunks;
    // The refused send is recorded as well, which is why the b chunk is expected here although the
    // command failed.
    for (const auto& call : cmux_calls()) {
        if (call.front() == "send") chunks.push_back(call.back());
    }
    EXPECT_THAT(chunks, ElementsAre(std::string(200, 'a'), std::string(200, 'b')));
}

TEST_F(CmuxCliTest, AFailedCommandCarriesItsErrorTextAndStatus) {
    struct Case {
        std::string out, err, message;
    };
    // The message is the stripped error output; if that is blank, the stripped standard output
    // takes its place, and if both are blank the message is empty. So " \n" on the error side with
    // "  out text \n" on the other gives "out text". The status stays 2 in each case.
    for (const Case& c : std::vector<Case>{{"out", "boom\n", "boom"}, {"  out text \n", " \n", "out text"}, {"", "", ""}}) {
        answer("ping", 2, c.out, c.err);
        try {
            run({"ping"});
            FAIL() << "no error";
        } catch (const CmuxCommandError& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(error.returncode(), 2);
        }
    }
}

// "two words" must reach the program as a single argument, with no splitting at the space.
// Stripping applies to both ends of the output.
TEST_F(CmuxCliTest, AnswersTheStrippedOutputOfOneArgumentVector) {
    answer("ping", std::nullopt, "  PONG  \n");
    EXPECT_EQ(run({"ping", "two words"}), "PONG");
    EXPECT_THAT(cmux_calls(), ElementsAre(ElementsAre("ping", "two words")));
}

TEST_F(CmuxCliTest, TheCapabilitiesProbeIsParsedAndLetsEveryFailureThrough) {
    EXPECT_EQ(capabilities()["version"], "fake");
    EXPECT_THAT(cmux_calls(), ElementsAre(ElementsAre("capabilities")));
    // Unlike the listings, a refusal is no empty answer.
    answer("capabilities", 1, "", "Error: socket closed");
    EXPECT_THROW(capabilities(), CmuxCommandError);
    // No exit status is forced this time, so the bad text gets as far as the JSON parser and fails
    // with a different error type than the refusal above.
    answer("capabilities", std::nullopt, "not json");
    EXPECT_THROW(capabilities(), InvalidValue);
}

TEST_F(CmuxCliTest, AHangingListingTimesOutAndItsChildIsReaped) {
    answer("workspace.list", std::nullopt);
    // Set after answer(), which does not touch this variable. The delay is far longer than the
    // 5.0s limit named in the expected message, so the time limit ends the call rather than the
    // child finishing.
    setenv("ZEMBREL_FAKE_CMUX_DELAY", "60", 1);
    try {
        workspace_list();
        FAIL() << "no error";
    } catch (const BackendUnavailableError& error) {
        EXPECT_STREQ(error.what(), "cmux command timed out after 5.0s: cmux rpc workspace.list");
    }
    const std::vector<nlohmann::json> records = sandbox.fake_records("cmux");
    // A fatal check, because front() on an empty list below would be undefined behaviour.
    ASSERT_EQ(records.size(), 1u);
    // By the time the error reaches the caller the child must be gone; otherwise each timeout
    // would leave a process behind.
    EXPECT_FALSE(testing::process_running(records.front()["pid"].get<pid_t>()));
}

TEST_F(CmuxCliTest, ReadsTheReferenceAfterOk) {
    struct Case {
        std::string output;
        std::size_t index;
        std::optional<std::string> ref;
    };
    // The output is split at whitespace, its first word must be exactly "OK", and the index counts
    // the words after it. In "OK a b" index 1 is "b", while "OK a" has nothing there and fails.
    // Lower case or a colon stuck to the word is not accepted.
    const std::vector<Case> cases{
        {"OK surface:3", 0, "surface:3"},   {"  OK\tsurface:3 pane:2\nmore", 0, "surface:3"},
        {"OK a b", 1, "b"},                  {"OK a", 1, std::nullopt},
        {"OK", 0, std::nullopt},             {"", 0, std::nullopt},
        {"ok surface:3", 0, std::nullopt},   {"OK: surface:3", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.ref) {
            EXPECT_EQ(_parse_ok_ref(c.output, c.index), *c.ref);
            continue;
        }
        try {
            _parse_ok_ref(c.output, c.index);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.output;
        } catch (const CmuxCommandError& error) {
            EXPECT_EQ(error.what(), "Unexpected cmux response: " + pyfmt::repr(c.output));
            // The command itself did not fail, only its output was unusable, so the error has no
            // status to carry.
            EXPECT_EQ(error.returncode(), std::nullopt);
        }
    }
    // Without an index the first word after "OK" is wanted; empty output fails in the same way.
    EXPECT_THROW(_parse_ok_ref(""), CmuxCommandError);
    try {
        _parse_ok_ref("");
    } catch (const CmuxCommandError& error) {
        EXPECT_STREQ(error.what(), "Unexpected cmux response: ''");
    }
}

TEST_F(CmuxCliTest, CreatesAWorkspaceAndSplitsItsSurface) {
    const SurfaceTarget surface = created();
    const std::string split = new_split("right", surface);
    EXPECT_THAT(cmux_calls().front(), ElementsAre("workspace", "create", "--cwd", sandbox.root().string(), "--focus", "false"));
    EXPECT_THAT(cmux_calls().back(), ElementsAre("new-split", "right", "--workspace", surface.workspace_ref, "--surface", surface.surface_ref));
    // Asks the fake for its surfaces again, so the returned reference is checked against the new
    // second surface and not just against the printed reply.
    const std::vector<Json> surfaces = surface_list(workspace_list().front()["id"]);
    ASSERT_EQ(surfaces.size(), 2u);
    EXPECT_EQ(surfaces[1]["ref"], split);

    // The command succeeds but names no reference, which must be an error; otherwise the caller
    // would go on with an empty workspace reference.
    answer("create", std::nullopt, "OK");
    try {
        workspace_create("/p");
        FAIL() << "no error";
    } catch (const CmuxCommandError& error) {
        EXPECT_STREQ(error.what(), "Unexpected cmux response: 'OK'");
    }
}

TEST_F(CmuxCliTest, ListingsReadARefusalAsNothingAndPassTheWorkspaceIdAsJson) {
    // The word "rpc" is in the arguments of each listing, so this one answer refuses them all.
    answer("rpc", 1, "", "Error: socket closed");
    EXPECT_THAT(workspace_list(), IsEmpty());
    EXPECT_THAT(surface_list("abc"), IsEmpty());
    EXPECT_EQ(pane_list("abc"), Json::object());
    EXPECT_EQ(window_width_cells("abc"), std::nullopt);
    // Index 1 is the surface listing, the second command run. The space after the colon is part of
    // the expected argument, since the comparison is by exact text.
    EXPECT_THAT(cmux_calls()[1], ElementsAre("rpc", "surface.list", "{\"workspace_id\": \"abc\"}"));

    answer("rpc", std::nullopt, "{}");
    EXPECT_THAT(workspace_list(), IsEmpty());
    // Only a refusal is read as an empty listing. Output that is not JSON still raises an error,
    // so a garbled reply is not mistaken for having no workspaces.
    answer("rpc", std::nullopt, "not json");
    EXPECT_THROW(workspace_list(), InvalidValue);
}

TEST(CmuxWindowWidth, DividesTheContainerWidthByTheFirstPanesCellWidth) {
    // A null argument leaves its key out altogether, which lets a case cover a missing frame and
    // not only a frame without a width.
    const auto data = [](Json frame, Json panes) {
        Json d = Json::object();
        if (!frame.is_null()) d["container_frame"] = frame;
        if (!panes.is_null()) d["panes"] = panes;
        return d;
    };
    // The second pane's width of 3 is there to be ignored: 1284 / 8 gives 160.5, while dividing by
    // 3 would give 428.
    const Json cell8 = Json::array({{{"cell_width_points", 8}}, {{"cell_width_points", 3}}});
    struct Case {
        Json data;
        std::optional<int> cells;
    };
    // Missing or zero widths give no answer instead of a division by zero or a window of no cells.
    // Halves round to even: 160.5 becomes 160 and 161.5 becomes 162, while 160.625 becomes 161.
    const std::vector<Case> cases{
        {Json::object(), std::nullopt},
        {data({{"height", 10}}, cell8), std::nullopt},
        {data({{"width", 1284}}, Json::array()), std::nullopt},
        {data({{"width", 1284}}, Json::array({Json::object()})), std::nullopt},
        {data({{"width", 1284}}, Json::array({{{"cell_width_points", 0}}})), std::nullopt},
        {data({{"width", 0}}, cell8), std::nullopt},
        {data(nullptr, cell8), std::nullopt},
        {data({{"width", 1284}}, cell8), 160},
        {data({{"width", 1292}}, cell8), 162},
        {data({{"width", 1285}}, cell8), 161},
    };
    for (const Case& c : cases) EXPECT_EQ(_window_width_cells(c.data), c.cells) << c.data.dump();
}

TEST_F(CmuxCliTest, WritesEachCommandLineInItsOrder) {
    const SurfaceTarget t = created();
    const std::string pane = "pane:2";
    const std::size_t before = cmux_calls().size();
    // An empty body and an absent workspace leave out their options entirely, rather than passing
    // empty values.
    notify("T", "", std::nullopt);
    notify("T", "B", "workspace:9");
    resize_pane(pane, "up", 3, t.workspace_ref);
    rename_tab(t, "-dash");
    rename_workspace(t.workspace_ref, "slug");
    focus_pane(t.workspace_ref, pane);
    workspace_select(t.workspace_ref);
    send_key(t, "enter");
    capture_pane(t);
    // Direction names are case-sensitive and are looked up before anything is run, so this call
    // adds no entry to the list expected below.
    EXPECT_THROW(resize_pane(pane, "Left", 3, t.workspace_ref), LookupFailure);
    const auto calls = cmux_calls();
    const std::string& w = t.workspace_ref;
    const std::string& s = t.surface_ref;
    EXPECT_THAT(std::vector(calls.begin() + static_cast<long>(before), calls.end()),
                ElementsAre(ElementsAre("notify", "--title", "T"),
                            ElementsAre("notify", "--title", "T", "--body", "B", "--workspace", "workspace:9"),
                            ElementsAre("resize-pane", "--pane", pane, "-U", "--amount", "3", "--workspace", w),
                            ElementsAre("rename-tab", "--workspace", w, "--surface", s, "--", "-dash"),
                            ElementsAre("rename-workspace", "--workspace", w, "--", "slug"),
                            ElementsAre("focus-pane", "--workspace", w, "--pane", pane),
                            ElementsAre("workspace", "select", w),
                            ElementsAre("send-key", "--workspace", w, "--surface", s, "enter"),
                            ElementsAre("capture-pane", "--workspace", w, "--surface", s, "--lines", "200")));
}

TEST_F(CmuxCliTest, TitlesFocusSelectionNoticesAndCaptureSwallowARefusalTheOthersPassIt) {
    // Each call below names workspace:1 in its arguments, so each is refused, and the difference
    // in outcome comes from the wrappers alone.
    answer("workspace:1", 1, "", "Error: no such workspace");
    EXPECT_NO_THROW(notify("T", "B", "workspace:1"));
    EXPECT_NO_THROW(rename_tab(target(), "t"));
    EXPECT_NO_THROW(rename_workspace("workspace:1", "t"));
    EXPECT_NO_THROW(focus_pane("workspace:1", "pane:1"));
    EXPECT_NO_THROW(workspace_select("workspace:1"));
    // A refused capture reads as empty text, so a caller cannot tell it from a blank screen.
    EXPECT_EQ(capture_pane(target()), "");
    EXPECT_THROW(send_key(target(), "enter"), CmuxCommandError);
    EXPECT_THROW(resize_pane("pane:1", "left", 1, "workspace:1"), CmuxCommandError);
    EXPECT_THROW(new_split("down", target()), CmuxCommandError);
}

TEST_F(CmuxCliTest, IsAvailableOnlyAsAnExecutableFile) {
    sandbox.hide_program("cmux");
    EXPECT_FALSE(is_cmux_available());
    // A directory often has its execute bits set, so a check of permissions alone would accept
    // this one.
    fs::create_directories(sandbox.bin_dir() / "cmux");
    EXPECT_FALSE(is_cmux_available());
    // The name has to be free again before the fake can be installed as a file.
    fs::remove(sandbox.bin_dir() / "cmux");
    sandbox.install_fake("cmux");
    EXPECT_TRUE(is_cmux_available());
}

}  // namespace
}  // namespace zembrel::backends::cmux::cli
