/*
 * Checks loading of the model manifest: the shipped file is parsed, the user's override is merged
 * over it, and a faulty override is dropped with a warning while the shipped manifest stays in
 * use. A Loader remembers recent results in memory and, when given a cache path, also stores the
 * merged manifest on disk for other loaders. A new Loader on the same paths therefore plays the
 * part of a new process, and a reused one shows what the memo does. Tests that count warnings set
 * up their LogCapture before the load that may warn.
 */
#include "zembrel/tiers/models_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/models_fixture.hpp"
#include "support/sandbox.hpp"
#include "zembrel/tiers/models_flags.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::tiers::models {
namespace {

using testing::ALPHA_BETA;
using testing::LogCapture;

class ModelsLoaderTest : public testing::SandboxTest {
protected:
    // Writes the shipped file before the loader gets its path. The sandbox belongs to the base
    // class, so it exists by then.
    ModelsLoaderTest() : shipped(sandbox.write_file("shipped/models.toml", ALPHA_BETA).string()), loader(shipped) {}

    // Writes the user's override and returns its path.
    std::string write_override(std::string_view text) {
        return sandbox.write_file("home/.config/zembrel/models.toml", text).string();
    }
    // The path write_override writes to, for tests that load with no override there or put
    // something else in its place.
    std::string user_path() const { return (sandbox.home() / ".config/zembrel/models.toml").string(); }

    // Must stay declared before loader: members are initialised in declaration order, and loader
    // is built from this path.
    std::string shipped;
    Loader loader;
};

TEST_F(ModelsLoaderTest, WithoutAnOverrideTheShippedManifestIsUsedAndShared) {
    LogCapture log;
    const ManifestPtr first = loader.load(user_path());
    EXPECT_EQ(*first, testing::parse_manifest(ALPHA_BETA));
    EXPECT_EQ(loader.load(user_path()), first);  // the same object from the memo
    EXPECT_EQ(loader.user_override_error(user_path()), std::nullopt);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ModelsLoaderTest, AnOverrideMergesEntryByEntryAndAppendsNewEntries) {
    write_override(R"(
        top = 5
        [models.alpha]
        price_in = 2.0
        [models.gamma]
        price_in = 1
        price_out = 1
        context = 1
        swebench = 60
        [budget.mix]
        input = 0.5
        [presets]
        max = { model = "gamma" }
    )");
    const ManifestPtr m = loader.load(user_path());
    const Model& alpha = m->models.at("alpha");
    EXPECT_EQ(alpha.price_in, 2.0);
    EXPECT_EQ(alpha.price_out, 5.0);  // the shipped value of a key the override does not name
    EXPECT_EQ(alpha.efforts.size(), 3u);
    // Models keep document order, and an id the shipped file lacks goes after the shipped ones.
    EXPECT_EQ((m->models.end() - 1)->first, "gamma");
    EXPECT_EQ(m->budget.mix.at("input"), 0.5);
    EXPECT_EQ(m->budget.mix.at("cache_read"), 0.6);
    EXPECT_EQ(m->presets.at("max"), (Rung{"gamma", std::nullopt}));
    EXPECT_EQ(m->presets.at("deep"), (Rung{"beta", std::nullopt}));
    EXPECT_EQ(loader.user_override_error(user_path()), std::nullopt);
}

TEST_F(ModelsLoaderTest, AnInvalidOverrideIsIgnoredWithOneWarningPerState) {
    LogCapture log;
    // gamma is new, so no shipped value fills the keys it leaves out, and price_out is the first
    // one missed.
    const std::string path = write_override("[models.gamma]\nprice_in = 3\n");
    EXPECT_EQ(*loader.load(path), testing::parse_manifest(ALPHA_BETA));
    // The file has not changed, so this load is answered from the memo and adds no second warning.
    loader.load(path);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Ignoring invalid model manifest override '" + path + "': 'price_out'"});
    EXPECT_EQ(loader.user_override_error(path), "'price_out'");
}

TEST_F(ModelsLoaderTest, OverridesThatBreakTheManifestAreIgnored) {
    // An empty error text means that some error is required but its wording is not compared. The
    // first case shows that a preset is replaced whole: the shipped model of "light" does not fill
    // in the missing key, whereas a model's entry is merged key by key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[presets]\nlight = { effort = \"low\" }\n", "'model'"},
        {"[budget]\nmix = 3\n", ""},
        {"[models.alpha]\nefforts = [\"low\", \"turbo\"]\n",
         "model 'alpha' lists effort(s) with no [efforts] entry: ['turbo']"},
        {"[efforts.low]\nvolume = nan\n", ""},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        LogCapture log;
        // A new loader for each case starts with an empty memo, so no result carries over from the
        // case before.
        Loader fresh(shipped);
        const std::string path = write_override(text);
        EXPECT_EQ(*fresh.load(path), testing::parse_manifest(ALPHA_BETA));
        EXPECT_EQ(log.count("Ignoring invalid model manifest override '" + path + "': "), 1u);
        // Must be an ASSERT, because the optional is dereferenced below.
        ASSERT_TRUE(fresh.user_override_error(path).has_value());
        if (!error.empty()) {
            EXPECT_EQ(*fresh.user_override_error(path), error);
        }
    }
}

TEST_F(ModelsLoaderTest, AnUnreadableOverrideIsIgnoredAndHarmlessOnesSayNothing) {
    {
        LogCapture log;
        // The table header is not closed, so the text is not TOML at all. That is logged as
        // "unreadable", while a document that parses but breaks the manifest is "invalid".
        const std::string path = write_override("[models.alpha\nprice_in = 1\n");
        EXPECT_EQ(*loader.load(path), testing::parse_manifest(ALPHA_BETA));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].rfind("Ignoring unreadable model manifest override '" + path + "': ", 0), 0u);
        const std::optional<std::string> error = loader.user_override_error(path);
        ASSERT_TRUE(error.has_value());
        // The log line carries the same reason that user_override_error returns.
        EXPECT_NE(log.lines[0].find(*error), std::string::npos);
    }
    // The byte 0xff cannot occur in UTF-8, so the last text is unreadable and warns once. The
    // others parse and change nothing the manifest uses, so they are silent.
    for (const std::string text : {"", "plain = 1\n", "\xff\xfe = 1\n"}) {
        LogCapture log;
        Loader fresh(shipped);
        write_override(text);
        EXPECT_EQ(*fresh.load(user_path()), testing::parse_manifest(ALPHA_BETA));
        EXPECT_EQ(log.lines.size(), text.rfind("\xff", 0) == 0 ? 1u : 0u);
    }
    std::filesystem::remove(user_path());
    // A directory at the override's path counts as no override, not as an error.
    std::filesystem::create_directories(user_path());
    EXPECT_EQ(loader.user_override_error(user_path()), std::nullopt);
    EXPECT_EQ(*loader.load(user_path()), testing::parse_manifest(ALPHA_BETA));
}

TEST_F(ModelsLoaderTest, ABadShippedManifestFailsTheLoadAndIsNotRemembered) {
    // Unlike a bad override, a bad shipped file has nothing to fall back on, so the load throws.
    sandbox.write_file("shipped/models.toml", "[presets]\n");
    EXPECT_THROW(loader.load(user_path()), InvalidValue);
    sandbox.write_file("shipped/models.toml", "[models\n");
    EXPECT_THROW(loader.load(user_path()), InvalidValue);
    // A shipped file that cannot be opened is told apart from one with bad content by the
    // exception's type.
    EXPECT_THROW(Loader(shipped + ".missing").load(user_path()), OsError);
    // The same loader works again once the file is good, so the earlier failures have left nothing
    // behind in it.
    sandbox.write_file("shipped/models.toml", ALPHA_BETA);
    EXPECT_NO_THROW(loader.load(user_path()));
}

// Gives the override a fixed modification time, so a state can be brought back exactly.
void set_mtime(const std::string& path, long seconds) {
    // The access time comes first and the modification time second, as utimensat takes them.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed ASSERT leaves only this helper, not the test that called it, and it needs the void
    // return type.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(ModelsLoaderTest, RemembersTheEightMostRecentOverrideStates) {
    LogCapture log;
    const std::string bad = "[models.gamma]\nprice_in = 3\n";
    const auto visit_bad = [&] {
        // The same text and the same time bring back the very state of the earlier visits.
        set_mtime(write_override(bad), 1000);
        loader.load(user_path());
    };
    visit_bad();
    // The bad state and these seven make eight, so the bad one is the oldest still held. The texts
    // are equally long, so the times 2000 to 2006 keep their states apart.
    for (int i = 0; i < 7; ++i) {
        set_mtime(write_override("x = " + std::to_string(i) + "\n"), 2000 + i);
        loader.load(user_path());
    }
    visit_bad();  // still among the last eight: no new warning
    EXPECT_EQ(log.count("Ignoring invalid"), 1u);
    // Eight are needed here, not seven: if the last visit made the bad state the most recent
    // again, only eight newer ones push it out.
    for (int i = 0; i < 8; ++i) {
        set_mtime(write_override("y = " + std::to_string(i) + "\n"), 3000 + i);
        loader.load(user_path());
    }
    visit_bad();  // evicted by eight newer states: computed, and warned, again
    EXPECT_EQ(log.count("Ignoring invalid"), 2u);
}

TEST_F(ModelsLoaderTest, TheMergedDocumentIsCachedOnDiskUntilEitherFileChanges) {
    const std::string cache = (sandbox.root() / "state/models-cache.tsv").string();
    // Each call builds a new Loader with an empty memo, so anything carried from one call to the
    // next comes through the cache file.
    const auto fresh_load = [&] { return Loader(shipped, [&] { return cache; }).load(user_path()); };
    EXPECT_EQ(*fresh_load(), testing::parse_manifest(ALPHA_BETA));
    ASSERT_TRUE(std::filesystem::exists(cache));
    // What a later process reads back is the manifest the files give.
    EXPECT_EQ(*fresh_load(), testing::parse_manifest(ALPHA_BETA));

    // A price changed in the cache shows that a later process reads the cache, not the files:
    // the model's record is "M", its key, its id and then its input price, tab-separated.
    const auto tamper = [&] {
        std::string stored = sandbox.read_file("state/models-cache.tsv");
        const std::size_t record = stored.find("\nM\talpha\talpha\t");
        ASSERT_NE(record, std::string::npos) << stored;
        // The price starts right after the id's tab and runs to the next tab; only that field is
        // replaced by 42.
        const std::size_t price = record + std::string("\nM\talpha\talpha\t").size();
        stored.replace(price, stored.find('\t', price) - price, "42");
        sandbox.write_file("state/models-cache.tsv", stored);
    };
    tamper();
    EXPECT_EQ(fresh_load()->models.at("alpha").price_in, 42.0);

    struct Case {
        std::string label;
        std::function<void()> change;
        double price_in;
    };
    // The cases build on each other and must keep this order. The third removes the override the
    // first two wrote, which is why alpha's price is back at the shipped 1.0 from there on.
    const std::vector<Case> cases = {
        {"an override appears", [&] { write_override("[models.alpha]\nprice_in = 3.0\n"); }, 3.0},
        // Each change also changes the size: a modification time may not move between two writes.
        {"the override changes", [&] { write_override("[models.alpha]\nprice_in = 4.25\n"); }, 4.25},
        {"the shipped file changes",
         [&] {
             std::filesystem::remove(user_path());
             sandbox.write_file("shipped/models.toml", std::string(ALPHA_BETA) + "\n# edited\n");
         },
         1.0},
        {"the cache is garbage", [&] { sandbox.write_file("state/models-cache.tsv", "{not json"); }, 1.0},
        {"a record of the cache is cut short",
         [&] {
             const std::string stored = sandbox.read_file("state/models-cache.tsv");
             // Keeps the text up to and including the tab of the first "E" record, so that record
             // has its tag and no fields, and whatever followed it is gone.
             sandbox.write_file("state/models-cache.tsv", stored.substr(0, stored.find("\nE\t") + 3) + "\n");
         },
         1.0},
    };
    for (const Case& c : cases) {
        // This load makes the cache match the present files before it is tampered with. A result
        // of 42 after the change would then mean that the stale cache had been used.
        fresh_load();
        tamper();
        c.change();
        EXPECT_EQ(fresh_load()->models.at("alpha").price_in, c.price_in) << c.label;
    }
}

// A cache written without a sync can be left cut short at a line end by a machine crash. Cut at
// any line end it is a miss: the load gives the manifest the files give (never, say, one with an
// empty ladder) and writes the cache whole again.
TEST_F(ModelsLoaderTest, ACacheCutAtAnyLineEndIsAMissAndIsWrittenAgain) {
    const std::string cache = (sandbox.root() / "state/models-cache.tsv").string();
    const auto fresh_load = [&] { return Loader(shipped, [&] { return cache; }).load(user_path()); };
    const Manifest from_files = testing::parse_manifest(ALPHA_BETA);
    // With an empty ladder in the expected manifest, a cut cache that lost its ladder records
    // could pass as equal.
    ASSERT_FALSE(from_files._ladder.empty());
    fresh_load();
    const std::string whole = sandbox.read_file("state/models-cache.tsv");
    ASSERT_TRUE(whole.ends_with('\n'));
    int cuts = 0;
    // Stops before the last line end, since a cut there would leave the file whole.
    for (std::size_t end = whole.find('\n'); end + 1 < whole.size(); end = whole.find('\n', end + 1)) {
        ++cuts;
        sandbox.write_file("state/models-cache.tsv", whole.substr(0, end + 1));
        EXPECT_EQ(*fresh_load(), from_files) << "cut after line " << cuts;
        // The files are the same throughout, so the cache written again must match the first one
        // byte for byte.
        EXPECT_EQ(sandbox.read_file("state/models-cache.tsv"), whole) << "cut after line " << cuts;
    }
    // Guards against a loop that passes because it hardly ran.
    EXPECT_GE(cuts, 10);
}

// The cache's records give back every text and number as the files give them: texts with the
// separators of the records in them, prices with no short decimal form, an effort left out.
TEST_F(ModelsLoaderTest, TheCacheGivesBackTheManifestTheFilesGiveExactly) {
    const std::string cache = (sandbox.root() / "state/models-cache.tsv").string();
    // The escapes are undone twice: C++ turns \\t into \t, which TOML then reads as a tab, and the
    // four backslashes end up as one.
    write_override("[models.alpha]\nnotes = \"a\\ttab, a\\nline, a \\\\ and \\u00e9t\\u00e9\"\nprice_in = 0.1\n"
                   "price_out = 1e-300\nrecommended_effort = \"mid\"\n[efforts.mid]\nguidance = \"\\t\\r\\n\"\n"
                   "[budget.defaults]\nmedium = 3.3333333333333335\n");
    // This loader has no cache path, so its result comes from the files alone and serves as the
    // reference.
    const Manifest from_files = *Loader(shipped).load(user_path());
    ASSERT_EQ(from_files.models.at("alpha").notes, "a\ttab, a\nline, a \\ and \u00e9t\u00e9");
    // The first pass computes the manifest and writes the cache; the second has a new loader and
    // reads it back.
    for (int process = 0; process < 2; ++process) {
        EXPECT_EQ(*Loader(shipped, [&] { return cache; }).load(user_path()), from_files) << process;
    }
    // One line per record: the texts' tabs, line ends and backslashes are escaped.
    EXPECT_NE(sandbox.read_file("state/models-cache.tsv").find(R"(a\ttab, a\nline, a \\ and)"), std::string::npos);
}

TEST_F(ModelsLoaderTest, ALoadThatWarnsIsNotCachedSoEveryProcessWarns) {
    const std::string cache = (sandbox.root() / "state/models-cache.tsv").string();
    const std::string path = write_override("[models.gamma]\nprice_in = 3\n");
    for (int process = 0; process < 2; ++process) {
        // Made anew in each pass, so each count covers one process only.
        LogCapture log;
        EXPECT_EQ(*Loader(shipped, [&] { return cache; }).load(path), testing::parse_manifest(ALPHA_BETA));
        EXPECT_EQ(log.count("Ignoring invalid model manifest override"), 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST(ModelsShipped, TheShippedManifestLoadsWithLegalPresetsAndSafeModelIds) {
    // Must exist before load() is called, so that the override is looked for in an empty home and
    // not in that of whoever runs the tests.
    testing::Sandbox sandbox;
    const ManifestPtr m = load();
    for (const std::string_view name : PRESET_NAMES) {
        // Stops the test before at() below would throw for a preset that is absent.
        ASSERT_TRUE(m->presets.count(std::string(name))) << name;
        EXPECT_TRUE(_legal(m->models, m->presets.at(std::string(name)))) << name;
    }
    // Ids and effort names end up as flag values in commands, so they have to pass as plain
    // tokens.
    for (const auto& [id, model] : m->models) EXPECT_TRUE(is_safe_token(id)) << id;
    for (const auto& [name, effort] : m->efforts) EXPECT_TRUE(is_safe_token(name)) << name;
    EXPECT_EQ(user_override_error(), std::nullopt);
    EXPECT_EQ(tier_flags("max"), flags_for(m->presets.at("max")));
}

TEST(ModelsShipped, TheUsersOverrideIsReadFromTheHomeDirectory) {
    testing::Sandbox sandbox;
    LogCapture log;
    sandbox.write_file("home/.config/zembrel/models.toml", "[models.extra]\nprice_in = 1\n");
    // The incomplete entry is left out along with the rest of the override, not added with gaps.
    EXPECT_EQ(load()->models.count("extra"), 0u);
    // This second load must not add a line to the log checked below.
    load();
    EXPECT_EQ(log.lines, std::vector<std::string>{"Ignoring invalid model manifest override '" +
                                                  (sandbox.home() / ".config/zembrel/models.toml").string() +
                                                  "': 'price_out'"});
    EXPECT_EQ(user_override_error(), "'price_out'");
}

}  // namespace
}  // namespace zembrel::tiers::models
