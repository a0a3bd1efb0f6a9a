/*
 * Follows token usage from an agent's transcript to the ledgers and back to sums. Recording a turn
 * reads the transcript from the stored offset, groups the calls into rows per model with their
 * price, appends these to the session ledger and the project history, and stores the new offset so
 * that no call counts twice. Reading gives either parsed rows or totals from a single pass, and
 * both ways have to agree even on odd or broken lines. The recording tests run in a sandbox with a
 * fixed clock. Bad payloads, lost offsets and failures have to end in an empty result, not in an
 * exception.
 */
#include "zembrel/tiers/usage.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/log_capture.hpp"
#include "support/models_fixture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/agents/claude_transcript.hpp"
#include "zembrel/tiers/budget.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/tiers/usage_record.hpp"

namespace zembrel::tiers::usage {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::LogCapture;

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stricter than read_ledger: a line that is not JSON throws instead of being skipped. The text has
// to end in a line feed, since the search for the end of each row relies on it.
Rows rows_of(const std::string& jsonl) {
    Rows rows;
    std::size_t start = 0;
    while (start < jsonl.size()) {
        const std::size_t end = jsonl.find('\n', start);
        rows.push_back(Json::parse(jsonl.substr(start, end - start)));
        start = end + 1;
    }
    return rows;
}

class UsageReadTest : public testing::SandboxTest {
protected:
    std::string root = (sandbox.root() / "project").string();
};

TEST_F(UsageReadTest, ReadsObjectLinesAndSkipsEverythingElse) {
    // A ledger that does not exist yet reads as no rows.
    EXPECT_TRUE(read_ledger(root, "dev").empty());
    const std::string path = state::usage_ledger_path(root, std::string("dev"));
    fs::create_directories(fs::path(path).parent_path());
    // A carriage return ends a line as well, alone or before a line feed, so "b" and "c" are
    // separate rows. The blank line, the array and the torn last line drop out, which leaves
    // three.
    std::ofstream(path) << "{\"role\": \"a\"}\n\n[1, 2]\r\n{\"role\": \"b\"}\r{\"role\": \"c\"}\n{\"role\": \"torn";
    const Rows rows = read_ledger(root, "dev");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["role"], "a");
    EXPECT_EQ(rows[1]["role"], "b");
    EXPECT_EQ(rows[2]["role"], "c");
    const std::string history = state::usage_history_path(root);
    fs::create_directories(history);  // a directory where the file should be
    // A path that cannot be read as a file also gives no rows instead of an error.
    EXPECT_TRUE(read_history(root).empty());
}

TEST(UsageSums, AddUpCostsTokensAndCostsPerRole) {
    EXPECT_EQ(spend({}), 0.0);
    EXPECT_EQ(tokens({}), 0);
    EXPECT_TRUE(spend_by_role({}).empty());
    // Rows may hold figures in forms other than numbers. Numeric text counts as its number, null
    // as nothing and true as 1, and a fraction of a token is cut off.
    const Rows rows = {
        Json::parse(R"({"role": "implementer", "cost": 0.1, "input": 10, "output": 5, "cache_read": 100})"),
        Json::parse(R"({"role": "reviewer", "cost": 0.2, "input": "7", "cache_write": 2.9})"),
        Json::parse(R"({"role": "implementer", "cost": null, "output": true})"),
        Json::parse(R"({"cost": "0.05"})"),
        Json::parse(R"({"role": null, "cost": 0})"),
    };
    EXPECT_EQ(spend(rows), 0.35);
    EXPECT_EQ(spend({rows[0], rows[1]}), 0.3);  // not 0.30000000000000004
    // Row by row: 10 + 5 + 100 = 115, then "7" and 2.9 cut to 2, then 1 for true.
    EXPECT_EQ(tokens(rows), 115 + 7 + 2 + 1);
    const auto by_role = spend_by_role(rows);
    // The last two rows share one entry: a missing role and a null one both go under "None".
    // Entries stand in the order in which their roles first appear.
    ASSERT_EQ(by_role.size(), 3u);
    EXPECT_EQ(by_role.begin()->first, "implementer");
    EXPECT_EQ(by_role.at("implementer"), 0.1);
    EXPECT_EQ(by_role.at("reviewer"), 0.2);
    EXPECT_EQ(by_role.at("None"), 0.05);
    // Text that is no number and a value of the wrong kind fail with different errors; neither is
    // counted as zero.
    EXPECT_THROW(spend({Json::parse(R"({"cost": "lots"})")}), InvalidValue);
    EXPECT_THROW(tokens({Json::parse(R"({"input": [1]})")}), WrongType);
}

// A figure as text, or the error it fails with, so the two ways of reading a ledger compare whole.
template <typename Figure>
std::string outcome(Figure&& figure) {
    try {
        return figure();
    } catch (const std::exception& error) {
        // The type goes into the text along with the message, so two readings that fail for
        // different reasons do not pass as equal.
        return std::string("error ") + typeid(error).name() + ": " + error.what();
    }
}

// Written by the JSON writer because std::to_string keeps six decimals, which would hide small
// differences between two sums.
std::string shown(double value) { return json_out::dump(Json(value), json_out::Style::compact); }

TEST_F(UsageReadTest, TotalsInOnePassMatchTheParsedRowsLineForLine) {
    const std::string path = state::usage_ledger_path(root, std::string("dev"));
    fs::create_directories(fs::path(path).parent_path());
    const std::string common =
        "{\"ts\": 1.0, \"role\": \"implementer\", \"model\": \"m\", \"input\": 1000, \"output\": 200, \"cache_read\": 5000,"
        " \"cache_write\": 100, \"cost\": 0.0123}\n";
    const std::vector<std::string> ledgers = {
        "",
        common + common + "{\"role\": \"reviewer\", \"cost\": 0.1}\n{\"role\": \"reviewer\", \"cost\": 0.2}\n",
        // Costs of every form: text, empty, null, false/true, zeros of either sign, exponents,
        // integers beyond 64 bits, negative.
        "{\"role\": \"a\", \"cost\": \"0.05\"}\n{\"role\": \"a\", \"cost\": \"\"}\n{\"role\": \"a\", \"cost\": null}\n"
        "{\"role\": \"a\", \"cost\": true}\n{\"role\": \"a\", \"cost\": false}\n{\"role\": \"a\", \"cost\": -0.0}\n"
        "{\"role\": \"a\", \"cost\": -0}\n{\"role\": \"b\", \"cost\": 1E+2}\n{\"role\": \"b\", \"cost\": 1e-7}\n"
        "{\"role\": \"b\", \"cost\": 123456789012345678901}\n{\"role\": \"b\", \"cost\": 9007199254740993}\n"
        "{\"role\": \"b\", \"cost\": -5}\n",
        // Token counts of every form, and roles that are not plain text.
        "{\"role\": null, \"input\": \"7\", \"output\": 2.9, \"cache_read\": true, \"cache_write\": \"\"}\n"
        "{\"role\": 5, \"input\": -3, \"output\": null, \"cost\": 0.5}\n{\"input\": 1, \"cost\": 0.25}\n"
        "{\"role\": \"im\\u0070lementer\", \"cost\": 0.5}\n{\"role\": \"r\xc3\xa9viseur\", \"cost\": 0.5}\n"
        "{\"role\": [1], \"cost\": 1}\n{\"role\": \"x\", \"meta\": {\"k\": [1, 2]}, \"cost\": 0.5}\n",
        // Lines to skip or to take as the parser does: repeated members (the last wins), NaN,
        // lone surrogates, bytes that are not UTF-8, non-objects, padding, line ends, a torn end.
        "{\"role\": \"a\", \"role\": \"b\", \"cost\": 1, \"cost\": 2, \"input\": 1, \"input\": 2}\n"
        "{\"role\": \"a\", \"cost\": NaN}\n{\"role\": \"a\", \"cost\": 1, \"x\": [Infinity]}\n"
        "{\"role\": \"\\ud800\", \"cost\": 1}\n{\"role\": \"\xff\", \"cost\": 1}\n[1]\n\"x\"\n3\n{}\n"
        "  {\"role\": \"pad\", \"cost\": 1}\t\r\n{\"cost\": 01}\n{\"cost\": 1.}\n{\"cost\": .5}\n"
        "{\"role\": \"cr\", \"cost\": 2}\r{\"role\": \"a\", \"cost\": 0.1, \"input\": 9",
        // Figures that fail: a cost or a count the parsed rows refuse, after good rows.
        common + "{\"role\": \"a\", \"cost\": \"lots\"}\n{\"input\": [1]}\n" + common,
        common + "{\"input\": 18446744073709551615}\n{\"cost\": {}}\n",
        common + "{\"output\": \"many\", \"cost\": 0.5}\n",
        // Numbers at the edges of the short readings: 18 and 19 digits, the ends of 64 bits, more
        // than fifteen significant digits, costs that underflow.
        "{\"input\": 999999999999999999, \"cost\": 123456789012345.5}\n{\"input\": -9223372036854775808, \"cost\": 1e-400}\n"
        "{\"output\": 0, \"cost\": 0.1234567890123456}\n{\"cost\": 0." + std::string(400, '0') + "1}\n",
        "{\"input\": 9223372036854775807, \"cost\": 999999999999999999}\n",
        "{\"input\": 9223372036854775808}\n",
    };
    for (const std::string& ledger : ledgers) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << ledger;
        const Rows rows = read_ledger(root, "dev");
        // Not wrapped in outcome, so reading itself may not throw on any of these ledgers. A cost
        // such as "lots" has to surface later, when the figure is asked for.
        const LedgerTotals totals = read_ledger_totals(root, "dev");
        // A row with a bad figure still counts as a row; only lines that are no JSON object are
        // left out.
        EXPECT_EQ(totals.rows(), rows.size()) << ledger;
        EXPECT_EQ(outcome([&] { return shown(totals.spend()); }), outcome([&] { return shown(spend(rows)); })) << ledger;
        EXPECT_EQ(outcome([&] { return std::to_string(totals.tokens()); }),
                  outcome([&] { return std::to_string(tokens(rows)); }))
            << ledger;
        // Joins the entries in the order of the map, for example "a=1;b=2;", so a different order
        // of roles fails the comparison too.
        const auto by_role = [](const nlohmann::ordered_map<std::string, double>& totals) {
            std::string text;
            for (const auto& [role, amount] : totals) text += role + "=" + shown(amount) + ";";
            return text;
        };
        EXPECT_EQ(outcome([&] { return by_role(totals.spend_by_role()); }),
                  outcome([&] { return by_role(spend_by_role(rows)); }))
            << ledger;
    }
    fs::remove(path);
    fs::create_directories(path);  // a directory where the ledger should be: no rows, as before
    EXPECT_EQ(read_ledger_totals(root, "dev").rows(), 0u);
}

TEST(UsagePrices, PricesTokensAndMatchesReportedModels) {
    // The fixture brings the models "alpha" and "beta". "alpha-2" is added so that one model name
    // is the beginning of another.
    tiers::models::Manifest m = testing::parse_manifest(testing::ALPHA_BETA);
    m.models["alpha-2"] = tiers::models::Model{"alpha-2", 3.0, 15.0, 1, {}, 1, {}, ""};
    m.models["cheap"] = tiers::models::Model{"cheap", 2.0, 0.0, 1, {}, 1, {}, ""};
    // Prices are per million tokens: 3 for input, 15 for output, cache reads at a tenth and cache
    // writes at 1.25 times the input price. That gives 300 + 7500 + 3000 + 7500 = 18300
    // millionths.
    EXPECT_DOUBLE_EQ(cost_of("alpha-2", {.input = 100, .output = 500, .cache_read = 10000, .cache_write = 2000}, &m),
                     0.0183);
    // The cost of a single token is kept and not rounded down to zero.
    EXPECT_EQ(cost_of("cheap", {.input = 1}, &m), 2e-06);
    // A model without a price costs nothing instead of failing, so its tokens can still be
    // recorded.
    EXPECT_EQ(cost_of("unknown", {.input = 1000000}, &m), 0.0);
    // Both "alpha" and "alpha-2" begin this name, and the longer one wins. For "alpha-3" below,
    // only "alpha" fits.
    EXPECT_EQ(match_model("alpha-2-0101", &m), "alpha-2");
    EXPECT_EQ(match_model("alpha-3", &m), "alpha");
    EXPECT_EQ(match_model("beta", &m), "beta");
    EXPECT_EQ(match_model("gamma", &m), std::nullopt);
    EXPECT_EQ(match_model("", &m), std::nullopt);
    EXPECT_EQ(match_model(std::nullopt, &m), std::nullopt);
}

TEST(UsageRows, GroupCallsPerModelInOrderWithTheTunedEffort) {
    tiers::models::Manifest m = testing::parse_manifest(testing::ALPHA_BETA);
    m.models["alpha-2"] = tiers::models::Model{"alpha-2", 3.0, 15.0, 1, {}, 1, {}, ""};
    // Calls 1 and 3 report different names that both match "alpha-2". Another model stands between
    // them, so grouping cannot rely on neighbouring calls.
    const std::vector<agents::Usage> calls = {
        {"1", "alpha-2-0101", 100, 500, 10000, 2000},
        {"2", "beta-7", 1, 1, 0, 0},
        {"3", "alpha-2-0202", 0, 0, 0, 0},
        {"4", "mystery", 5, 5, 5, 5},
    };
    const Rows rows = _rows_for_turn(calls, {.role = "implementer", .instance = std::nullopt, .session_id = "s1",
                                             .tune = {{"model", "alpha-2"}, {"effort", "high"}}, .size = "small",
                                             .manifest = &m, .ts = 1700000000.25});
    ASSERT_EQ(rows.size(), 3u);
    // The whole line is compared, so the order of the members is fixed too. The call without
    // tokens still counts, which makes two calls, and the missing instance is written as null.
    EXPECT_EQ(json_out::dump(rows[0], json_out::Style::compact),
              R"({"ts":1700000000.25,"instance":null,"session":"s1","role":"implementer","model":"alpha-2",)"
              R"("effort":"high","size":"small","calls":2,"input":100,"output":500,"cache_read":10000,)"
              R"("cache_write":2000,"cost":0.0183})");
    EXPECT_EQ(rows[1]["model"], "beta");
    // The effort was tuned for "alpha-2", so a row for another model does not claim it.
    EXPECT_EQ(rows[1]["effort"], nullptr);
    // No known model matches, so the row keeps the name as reported, with a cost of zero.
    EXPECT_EQ(rows[2]["model"], "mystery");
    EXPECT_EQ(rows[2]["cost"], 0.0);
}

// A Claude transcript under the sandbox and a session of project "project", instance "dev".
class RecordTurnTest : public testing::SandboxTest {
protected:
    RecordTurnTest() {
        // Starts out empty but present, so that each test decides what the agent has written.
        transcript = sandbox.write_file("transcripts/t.jsonl", "").string();
        root = (sandbox.root() / "project").string();
    }
    // Returns one transcript entry without a line feed. Callers add it themselves, which lets them
    // leave the last line unfinished, as when an agent is still writing.
    static std::string line(const std::string& id, const std::string& model, int input, int output) {
        return R"({"type": "assistant", "message": {"id": ")" + id + R"(", "model": ")" + model +
               R"(", "usage": {"input_tokens": )" + std::to_string(input) + R"(, "output_tokens": )" +
               std::to_string(output) + "}}}";
    }
    void append(const std::string& text) { std::ofstream(transcript, std::ios::app) << text; }
    // Runs the whole path with the real transcript reader. No manifest is passed, so model names
    // are matched against the default one.
    Rows record(Json payload) {
        return record_turn(root, instance,
                           {.role = "implementer", .payload = std::move(payload),
                            .usage_since = agents::claude_usage_since, .clock = &clock});
    }
    Json payload() const { return Json{{"session_id", "s1"}, {"transcript_path", transcript}}; }
    std::string ledger() const { return state::usage_ledger_path(root, instance); }
    std::string history() const { return state::usage_history_path(root); }
    // Offsets are kept per role, so two roles of one instance do not move each other's position.
    std::string offsets() const { return state::usage_offsets_path(root, instance, "implementer"); }

    std::string transcript;
    std::string root;
    std::optional<std::string> instance = "dev";
    clock::FakeClock clock{1700000000.5};
};

TEST_F(RecordTurnTest, ATurnIsRecordedOnceInBothLedgersWithItsOffset) {
    const std::string model = "claude-sonnet-5-20990101";
    // The third entry has no line feed yet and must wait for a later turn.
    append(line("m1", model, 1000, 200) + "\n" + line("m2", model, 10, 20) + "\n" + line("m3", model, 5, 5));
    const Rows rows = record(payload());
    ASSERT_EQ(rows.size(), 1u);
    // The row carries the name of the known model, without the ending that the transcript reports.
    EXPECT_EQ(rows[0]["model"], "claude-sonnet-5");
    EXPECT_EQ(rows[0]["calls"], 2);
    EXPECT_EQ(rows[0]["ts"], 1700000000.5);
    EXPECT_EQ(rows[0]["instance"], "dev");
    EXPECT_EQ(rows[0]["size"], nullptr);
    // What is returned, the session ledger and the project history all have to hold the same rows.
    EXPECT_EQ(rows_of(read(ledger())), rows);
    EXPECT_EQ(rows_of(read(history())), rows);
    const std::string complete = line("m1", model, 1000, 200) + "\n" + line("m2", model, 10, 20) + "\n";
    // The offset counts bytes up to the end of the last complete line. Had it included the
    // unfinished third entry, that call would be lost for good.
    EXPECT_EQ(read(offsets()), "{\"" + transcript + "\": " + std::to_string(complete.size()) + "}");

    EXPECT_TRUE(record(payload()).empty());  // nothing new, the last line has no LF yet
    EXPECT_EQ(rows_of(read(ledger())).size(), 1u);

    // The line feed completes the third entry, so the next turn finds exactly one call with 5
    // input tokens.
    append("\n");
    const Rows later = record(payload());
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]["calls"], 1);
    EXPECT_EQ(later[0]["input"], 5);
    // The new row is appended; the one from the first turn stays.
    EXPECT_EQ(rows_of(read(ledger())).size(), 2u);
    EXPECT_EQ(rows_of(read(history())).size(), 2u);
}

TEST_F(RecordTurnTest, RowsCarryTheSessionsSizeAndThePanesEffort) {
    ::setenv("ZEMBREL_SAVER", "1", 1);
    // Size and tune are stored by root and instance, which is how the recording finds them again;
    // the payload carries neither.
    tiers::budget::set_size({root, instance}, "large");
    tiers::set_pane_tune({root, instance}, "implementer", "claude-opus-5", "xhigh");
    append(line("m1", "claude-opus-5", 1, 1) + "\n" + line("m2", "claude-haiku-5-5", 1, 1) + "\n");
    const Rows rows = record(payload());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["size"], "large");
    EXPECT_EQ(rows[0]["effort"], "xhigh");
    // The pane was tuned for the other model, so this row has no effort.
    EXPECT_EQ(rows[1]["effort"], nullptr);
}

TEST_F(RecordTurnTest, NothingIsRecordedWithoutAnObjectATranscriptKeyOrATranscript) {
    // There is a call to count, so the empty results below come from the payload and not from an
    // empty transcript.
    append(line("m1", "claude-opus-5", 1, 1) + "\n");
    EXPECT_TRUE(record(Json::array()).empty());
    EXPECT_TRUE(record("text").empty());
    EXPECT_TRUE(record(Json::object()).empty());
    // A session id that is not text gives no key under which an offset could be stored.
    EXPECT_TRUE(record(Json{{"session_id", 42}}).empty());
    EXPECT_FALSE(fs::exists(offsets()));
    // An agent that keeps no transcript answers none: the offsets are not touched either.
    EXPECT_TRUE(record_turn(root, instance,
                            {.role = "implementer", .payload = payload(),
                             .usage_since = [](auto&&...) { return std::optional<agents::UsageSlice>(); }})
                    .empty());
    EXPECT_FALSE(fs::exists(offsets()));
    EXPECT_FALSE(fs::exists(ledger()));
}

TEST_F(RecordTurnTest, TheTranscriptKeyFallsBackToTheSessionId) {
    std::optional<std::string> seen_path;
    const auto reader = [&](const std::optional<std::string>&, const std::optional<std::string>& path, std::int64_t) {
        seen_path = path;
        // Answers with a new offset of 12 and no calls.
        return std::optional<agents::UsageSlice>(agents::UsageSlice{12, {}});
    };
    EXPECT_TRUE(record_turn(root, instance,
                            {.role = "implementer", .payload = Json{{"session_id", "s1"}, {"transcript_path", ""}},
                             .usage_since = reader})
                    .empty());
    // The empty path reaches the reader unchanged, as an empty string and not as a missing one.
    // Only the key under which the offset is stored falls back to the session id.
    EXPECT_EQ(seen_path, "");
    EXPECT_EQ(read(offsets()), R"({"s1": 12})");  // no calls: the offset is still stored
}

TEST_F(RecordTurnTest, BadOffsetsReadAsZeroAndAreReplaced) {
    // An offset counts only if it is a whole number of at least zero. A wrong shape, a negative
    // number, a fraction, text and broken JSON all read as 0 without an error.
    for (const std::string text : {"[1]", R"({"k": -5})", R"({"k": 3.5})", R"({"k": "12"})", "{broken"}) {
        fs::create_directories(fs::path(offsets()).parent_path());
        std::ofstream(offsets()) << text;
        EXPECT_EQ(_read_offset(offsets(), "k"), 0) << text;
    }
    // The file still holds "{broken" from the loop, so the first write has to replace it instead
    // of adding to it.
    _write_offset(offsets(), "k", 7);
    _write_offset(offsets(), "other", 9);
    _write_offset(offsets(), "k", 8);
    // Writing "k" again changes its value in place and keeps the offsets of other transcripts.
    EXPECT_EQ(read(offsets()), R"({"k": 8, "other": 9})");
    EXPECT_EQ(_read_offset(offsets(), "other"), 9);
}

// The offsets file is not synced: a crash of the machine can leave it empty, zeroed or cut off.
// Read as offset 0, that would count every call of the transcript again; instead the turn that
// finds it counts nothing and stores where the transcript ends, and the next turn counts as usual.
TEST_F(RecordTurnTest, OffsetsLostToACrashCountNothingTwice) {
    for (const std::string& lost : {std::string(), std::string(12, '\0'), std::string("{\"") + transcript}) {
        // Names the lost content in failure output, with the zero bytes shown as escapes.
        SCOPED_TRACE(::testing::PrintToString(lost));
        LogCapture log;
        append(line("m1", "claude-opus-5", 1, 1) + "\n");
        fs::create_directories(fs::path(offsets()).parent_path());
        std::ofstream(offsets(), std::ios::binary | std::ios::trunc) << lost;
        // Ledger and transcript keep growing from one round to the next, so the rows are compared
        // with the count at this point.
        const std::size_t rows_before = fs::exists(ledger()) ? rows_of(read(ledger())).size() : 0;

        EXPECT_TRUE(record(payload()).empty());
        EXPECT_EQ(log.count("The usage offsets of 'implementer' were lost; this turn's calls are not counted"), 1u);
        // The stored offset is the full size of the transcript, so the call just skipped does not
        // turn up in the next turn either.
        EXPECT_EQ(read(offsets()), "{\"" + transcript + "\": " + std::to_string(fs::file_size(transcript)) + "}");

        append(line("m2", "claude-opus-5", 1, 1) + "\n");
        const Rows next = record(payload());
        ASSERT_EQ(next.size(), 1u);
        // Only the call appended after the loss is counted.
        EXPECT_EQ(next[0]["calls"], 1);
        EXPECT_EQ(rows_of(read(ledger())).size(), rows_before + 1);
    }
}

// Most stops read nothing new: the offsets file is left as it is (not replaced), unless what it
// holds is not the offset as it would be written.
TEST_F(RecordTurnTest, AStopThatReadsNothingNewLeavesTheOffsetsFileAlone) {
    // A file that is replaced by a new one gets another inode even if the text is the same, so
    // comparing contents alone would miss a needless write. Zero stands for a missing file.
    const auto inode = [&] {
        struct stat info{};
        return ::stat(offsets().c_str(), &info) == 0 ? info.st_ino : ino_t{0};
    };
    append(line("m1", "claude-opus-5", 1, 1) + "\n");
    ASSERT_EQ(record(payload()).size(), 1u);
    const std::string stored = read(offsets());
    const ino_t written = inode();
    // Makes sure the comparison below is not between two missing files.
    ASSERT_NE(written, ino_t{0});
    EXPECT_TRUE(record(payload()).empty());
    EXPECT_EQ(inode(), written);
    EXPECT_EQ(read(offsets()), stored);

    std::ofstream(transcript, std::ios::trunc).flush();  // read from 0 to 0 from now on
    // Each of these leads to offset 0, which is also where reading ends, so the position does not
    // move. The file is still rewritten, because none of them is the plain 0 that would be
    // written.
    for (const std::string value : {"-5", "0.0", "\"0\""}) {
        std::ofstream(offsets()) << "{\"" << transcript << "\": " << value << "}";
        EXPECT_TRUE(record(payload()).empty()) << value;
        EXPECT_EQ(read(offsets()), "{\"" + transcript + "\": 0}") << value;
    }
}

TEST_F(RecordTurnTest, AFailureIsLoggedAndNeverReachesTheHook) {
    LogCapture log;
    append(line("m1", "claude-opus-5", 1, 1) + "\n");
    // A plain file stands where a directory is needed, so the state of this session cannot be
    // written.
    sandbox.write_file("state/projects/" + state::project_slug(root) + "/s", "a file, not a directory");
    // The caller gets an empty result; the failure shows up only in the log.
    EXPECT_TRUE(record(payload()).empty());
    ASSERT_EQ(log.count("Could not record usage for 'implementer'"), 1u);
    // Fails already while reading the transcript, before anything is written, and for a session
    // without an instance.
    const auto failing = [](auto&&...) -> std::optional<agents::UsageSlice> { throw LookupFailure("no such agent"); };
    EXPECT_TRUE(record_turn(root, std::nullopt, {.role = "reviewer", .payload = payload(), .usage_since = failing}).empty());
    // The log entry has the type and the message of the error on a line of its own below the
    // summary.
    EXPECT_EQ(log.count("Could not record usage for 'reviewer'\nLookupFailure: no such agent"), 1u);
}

}  // namespace
}  // namespace zembrel::tiers::usage
