#include "zembrel/support/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/in_child.hpp"
#include "support/sandbox.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::SandboxTest {
protected:
    std::string path(const std::string& name) const { return (sandbox.root() / name).string(); }
    void put(const std::string& name, const std::string& content) const { sandbox.write_file(name, content); }
    std::string get(const std::string& name) const { return sandbox.read_file(name); }
    // Names in the directory that look like our temporary files.
    std::vector<std::string> temp_files(const std::string& dir = "") const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir.empty() ? sandbox.root() : fs::path(dir))) {
            const std::string name = entry.path().filename().string();
            if (name.front() == '.' && name.size() > 4 && name.ends_with(".tmp")) found.push_back(name);
        }
        return found;
    }
    static mode_t mode_of(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
};

TEST_F(FilesTest, ReadTextGivesNoneOnlyForAMissingFile) {
    put("a.txt", "hello\nworld");
    EXPECT_EQ(read_text(path("a.txt")), "hello\nworld");
    EXPECT_EQ(read_text(path("missing")), std::nullopt);
    EXPECT_EQ(read_text(path("a.txt/below")), std::nullopt);
    try {
        read_text(sandbox.root().string());
        FAIL() << "reading a directory must throw";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), EISDIR);
        EXPECT_EQ(e.path(), sandbox.root().string());
    }
}

TEST_F(FilesTest, AtomicWriteCreatesParentsAndKeepsTheExistingMode) {
    atomic_write(path("deep/er/new.toml"), "x = 1\n");
    EXPECT_EQ(get("deep/er/new.toml"), "x = 1\n");
    EXPECT_EQ(mode_of(path("deep/er/new.toml")), 0644u);

    put("secret.json", "{}");
    ::chmod(path("secret.json").c_str(), 0600);
    atomic_write(path("secret.json"), "{\"k\": 1}");
    EXPECT_EQ(get("secret.json"), "{\"k\": 1}");
    EXPECT_EQ(mode_of(path("secret.json")), 0600u);

    put("shared.toml", "old");
    ::chmod(path("shared.toml").c_str(), 0644);
    atomic_write(path("shared.toml"), "new", {.keep_mode = false, .mode = 0600});
    EXPECT_EQ(mode_of(path("shared.toml")), 0600u);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(temp_files(path("deep/er")).empty());
}

TEST_F(FilesTest, AtomicWriteRewritesTheTargetOfASymbolicLink) {
    put("real.json", "old");
    fs::create_symlink(path("real.json"), path("link.json"));
    atomic_write(path("link.json"), "new", {.follow_symlink = true});
    EXPECT_TRUE(fs::is_symlink(path("link.json")));
    EXPECT_EQ(get("real.json"), "new");

    atomic_write(path("link.json"), "replaced", {.follow_symlink = false});
    EXPECT_FALSE(fs::is_symlink(path("link.json")));
    EXPECT_EQ(get("real.json"), "new");
}

TEST_F(FilesTest, ByDefaultALinkAtThePathIsReplacedNeverWrittenThrough) {
    put("victim", "precious");
    fs::create_symlink(path("victim"), path("state.json"));
    atomic_write(path("state.json"), "{}");
    EXPECT_FALSE(fs::is_symlink(path("state.json")));
    EXPECT_EQ(get("state.json"), "{}");
    EXPECT_EQ(get("victim"), "precious");

    fs::create_symlink(path("victim"), path("ledger.jsonl"));
    try {
        append_line(path("ledger.jsonl"), "{}");
        FAIL() << "appending through a link must be refused";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ELOOP);
    }
    fs::create_symlink(path("victim"), path("state.lock"));
    EXPECT_THROW(FileLock::acquire(path("state.lock")), OsError);
    EXPECT_EQ(get("victim"), "precious");
}

// A writer killed between creating its temporary file and the rename: a real child that dies by
// SIGKILL holding an uncommitted AtomicFile of `target`.
void kill_writer_midway(const std::string& target) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AtomicFile file(target);
        file.write("half of the new content");
        ::raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
}

void make_older(const std::string& path, int seconds) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const timespec times[2] = {{st.st_mtime - seconds, 0}, {st.st_mtime - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(FilesTest, TemporaryFilesOfKilledWritersAreRecognisedAndListedOnceStale) {
    put("config.toml", "old");
    put("other.toml", "old");
    kill_writer_midway(path("config.toml"));
    kill_writer_midway(path("other.toml"));
    // A second writer would sweep the first one's leftover (see below): this one is made by hand.
    put(temp_name("config.toml", "zzzzzzzz"), "half of the new content");
    std::vector<std::string> left = temp_files();
    ASSERT_EQ(left.size(), 3u);
    for (const std::string& name : left) {
        EXPECT_TRUE(is_temp_name(name)) << name;
        EXPECT_TRUE(name.starts_with(".config.toml.zembrel-") || name.starts_with(".other.toml.zembrel-")) << name;
    }
    EXPECT_EQ(get("config.toml"), "old");
    // Somebody else's files that merely look alike are never ours to remove.
    put(".config.toml.backup.tmp", "theirs");
    put(".config.toml.zembrel-ABCDEFGH.tmp", "theirs");
    make_older(path(".config.toml.backup.tmp"), 3600);
    make_older(path(".config.toml.zembrel-ABCDEFGH.tmp"), 3600);
    EXPECT_FALSE(is_temp_name(".config.toml.backup.tmp"));
    EXPECT_FALSE(is_temp_name(".config.toml.zembrel-ABCDEFGH.tmp"));

    std::vector<std::string> stale;
    for (const std::string& name : temp_files()) {
        if (is_temp_name(name, "config.toml")) {
            make_older(path(name), 61);
            stale.push_back(path(name));
        }
    }
    ASSERT_EQ(stale.size(), 2u);
    std::sort(stale.begin(), stale.end());
    const double now = static_cast<double>(::time(nullptr));
    EXPECT_EQ(find_stale_temps(sandbox.root().string(), now), stale);

    // The next write of that file removes its own stale leftovers and nothing else.
    atomic_write(path("config.toml"), "newer");
    EXPECT_EQ(get("config.toml"), "newer");
    left = temp_files();
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0], ".config.toml.backup.tmp");
    EXPECT_EQ(left[1], ".config.toml.zembrel-ABCDEFGH.tmp");
    EXPECT_TRUE(is_temp_name(left[2], "other.toml")) << left[2];
    EXPECT_TRUE(find_stale_temps(sandbox.root().string(), now).empty());
}

TEST_F(FilesTest, AKilledWritersYoungTemporaryFileIsSweptAndALiveWritersIsKept) {
    put("settings.json", "old");
    kill_writer_midway(path("settings.json"));
    ASSERT_EQ(temp_files().size(), 1u);
    // A writer killed before its first byte left nothing of the user's: the age rule takes it.
    const std::string empty = path(temp_name("settings.json", "abcdefgh"));
    put(temp_name("settings.json", "abcdefgh"), "");

    // Starting a write sweeps the killed writer's copy at once, whatever its age.
    AtomicFile live(path("settings.json"));
    live.write("in progress");
    std::vector<std::string> left = temp_files();
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{fs::path(live.temp_path()).filename().string(), fs::path(empty).filename().string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);

    // The live writer's file holds its lock: a sweep meanwhile leaves it, and the write goes on.
    EXPECT_EQ(sweep_stale_temps(sandbox.root().string(), "settings.json", static_cast<double>(::time(nullptr))), 0);
    live.commit();
    EXPECT_EQ(get("settings.json"), "in progress");
    EXPECT_EQ(temp_files(), std::vector<std::string>{fs::path(empty).filename().string()});
}

TEST_F(FilesTest, AtomicWriteOverADirectoryFailsAndLeavesNoTemporaryFile) {
    fs::create_directories(path("in-the-way"));
    put("in-the-way/inside", "kept");
    try {
        atomic_write(path("in-the-way"), "text");
        FAIL() << "renaming over a directory must fail";
    } catch (const OsError& e) {
        EXPECT_EQ(e.call(), "replace");
        EXPECT_EQ(e.code(), EISDIR);
        EXPECT_EQ(e.path(), path("in-the-way"));
    }
    EXPECT_EQ(get("in-the-way/inside"), "kept");
    EXPECT_TRUE(temp_files().empty());
}

// An unsynced write trades places with the file it replaces instead of renaming over it: the
// same outcomes as a rename for a file, a planted link and a directory in the way.
TEST_F(FilesTest, AnUnsyncedWriteReplacesAFileOrALinkAndRefusesADirectoryLeavingNoTemporaryFile) {
    const AtomicWriteOptions unsynced{.keep_mode = false, .mode = 0600, .durable = false};
    put("turn", "old record");
    ::chmod(path("turn").c_str(), 0644);
    for (const std::string text : {"new record", "newer"}) {
        atomic_write(path("turn"), text, unsynced);
        EXPECT_EQ(get("turn"), text);
        EXPECT_EQ(mode_of(path("turn")), 0600u);
    }
    atomic_write(path("fresh"), "first", unsynced);
    EXPECT_EQ(get("fresh"), "first");

    put("victim", "precious");
    fs::create_symlink(path("victim"), path("planted"));
    atomic_write(path("planted"), "{}", unsynced);
    EXPECT_FALSE(fs::is_symlink(path("planted")));
    EXPECT_EQ(get("planted"), "{}");
    EXPECT_EQ(get("victim"), "precious");

    fs::create_directories(path("in-the-way"));
    put("in-the-way/inside", "kept");
    EXPECT_THROW(atomic_write(path("in-the-way"), "text", unsynced), OsError);
    EXPECT_EQ(get("in-the-way/inside"), "kept");
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(FilesTest, AtomicWriteOnAFullDiskLeavesTheOldFileWhole) {
    // A file-size limit makes the write fail the way a full disk does, without filling one.
    const std::string old_text(100, 'o');
    put("config.toml", old_text);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            atomic_write(path("config.toml"), std::string(1000, 'n'));
        } catch (const OsError& e) {
            _exit(e.code() == EFBIG && e.call() == "write" ? 0 : 2);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EFBIG";
    EXPECT_EQ(get("config.toml"), old_text);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(FilesTest, AnUncommittedAtomicFileLeavesNoTrace) {
    put("state.json", "old");
    {
        AtomicFile file(path("state.json"));
        file.write("half");
        EXPECT_TRUE(fs::exists(file.temp_path()));
        EXPECT_EQ(fs::path(file.temp_path()).parent_path(), sandbox.root());
    }
    EXPECT_EQ(get("state.json"), "old");
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(FilesTest, BackupsInTheSameSecondGetDistinctNames) {
    setenv("TZ", "UTC", 1);
    tzset();
    put("templates.toml", "v1");
    ::chmod(path("templates.toml").c_str(), 0640);
    const double now = 1700000000.5;  // 2023-11-14 22:13:20 UTC
    const auto first = backup_file(path("templates.toml"), now);
    put("templates.toml", "v2");
    const auto second = backup_file(path("templates.toml"), now);
    const auto third = backup_file(path("templates.toml"), now);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(*first, path("templates.toml.bak-20231114-221320"));
    EXPECT_EQ(*second, path("templates.toml.bak-20231114-221320-1"));
    EXPECT_EQ(*third, path("templates.toml.bak-20231114-221320-2"));
    EXPECT_EQ(get("templates.toml.bak-20231114-221320"), "v1");
    EXPECT_EQ(get("templates.toml.bak-20231114-221320-1"), "v2");
    EXPECT_EQ(mode_of(*first), 0640u);

    EXPECT_EQ(backup_file(path("missing.toml"), now), std::nullopt);
    EXPECT_FALSE(fs::exists(path("missing.toml.bak-20231114-221320")));
    put("a.json", "{}");
    EXPECT_EQ(backup_file(path("a.json"), now, {.name_prefix = "a.toml.bak-"}), path("a.toml.bak-20231114-221320"));
}

TEST_F(FilesTest, ReadJsonlSkipsBadLines) {
    const std::string lines =
        "{\"a\": 1, \"b\": 2}\n"
        "\n"
        "{\"truncated\": \n"
        "not json\n"
        "{\"bad\": \"\xff\"}\n"
        "{\"s\": \"\xed\xa0\x80\"}\n"
        "[1, 2]\r\n"
        "{\"z\": 1, \"a\": \"\xc3\xa9\"}";
    put("ledger.jsonl", lines);
    const auto records = read_jsonl(path("ledger.jsonl"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].dump(), R"({"a":1,"b":2})");
    EXPECT_EQ(records[1], nlohmann::ordered_json::array({1, 2}));
    EXPECT_EQ(records[2].begin().key(), "z");
    EXPECT_TRUE(read_jsonl(path("missing.jsonl")).empty());
}

TEST_F(FilesTest, ReadJsonlEndsLinesAtALoneCarriageReturnToo) {
    put("ledger.jsonl", "{\"a\": 1}\r{\"b\": 2}\r\n{\"c\": 3}");
    const auto records = read_jsonl(path("ledger.jsonl"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1]["b"], 2);
}

// The line writer `p` appends as its `i`th; lengths vary, so a torn line cannot hide.
std::string ledger_line(int p, int i) {
    const std::string pad(static_cast<size_t>((p * 37 + i) % 160), 'x');
    return "{\"p\": " + std::to_string(p) + ", \"i\": " + std::to_string(i) + ", \"pad\": \"" + pad + "\"}";
}

TEST_F(FilesTest, LineReaderEndsLinesAsReadJsonlDoesAcrossBlocks) {
    // Lines longer than the reader's block, and line ends that fall on a block's edge.
    const std::string long_line(70000, 'x');
    const std::string edge_a(65535, 'a');
    const std::string fill(65533, 'f');  // with "c\r" before it and its LF, one block exactly
    struct Case {
        std::string label;
        std::string content;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"LF, CR LF and a lone CR", "a\nb\r\nc\rd\n", {"a", "b", "", "c", "d"}},
        {"a last line without its end", "a\nlast", {"a", "last"}},
        {"empty lines", "\n\nx\n", {"", "", "x"}},
        {"a line longer than a block", "1\n" + long_line + "\n2", {"1", long_line, "2"}},
        {"a CR at a block's edge before its LF", edge_a + "\r\nz\n", {edge_a, "", "z"}},
        {"lines between CRs", "a\nb\nc\rd\ne\rf\n\r", {"a", "b", "c", "d", "e", "f", ""}},
        {"a CR early in one block and none in the next", "c\r" + fill + "\ngh\n", {"c", fill, "gh"}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        put("lines.txt", c.content);
        LineReader reader(path("lines.txt"));
        std::vector<std::string> got;
        std::string_view line;
        while (reader.next(line)) got.emplace_back(line);
        EXPECT_EQ(got, c.lines) << c.label;
        EXPECT_FALSE(reader.failed()) << c.label;
    }
}

TEST_F(FilesTest, LineReaderReadsNoLinesOfAMissingFileAndFailsOnADirectory) {
    std::string_view line;
    LineReader missing(path("missing.txt"));
    EXPECT_FALSE(missing.next(line));
    EXPECT_FALSE(missing.failed());
    fs::create_directory(path("dir"));
    LineReader dir(path("dir"));
    EXPECT_FALSE(dir.next(line));
    EXPECT_TRUE(dir.failed());
}

TEST_F(FilesTest, ConcurrentAppendersLeaveOnlyWholeLines) {
    const std::string ledger = path("ledger.jsonl");
    constexpr int kProcesses = 64;
    constexpr int kLines = 1000;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            for (int i = 0; i < kLines; ++i) {
                try {
                    append_line(ledger, ledger_line(p, i));
                } catch (...) {
                    ++failures;
                }
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every line is exactly one writer's next line: whole, and in that writer's order.
    std::istringstream content(get("ledger.jsonl"));
    std::vector<int> next(kProcesses, 0);
    std::string line;
    int count = 0;
    while (std::getline(content, line)) {
        int p = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "{\"p\": %d,", &p), 1) << line;
        ASSERT_TRUE(p >= 0 && p < kProcesses) << line;
        ASSERT_EQ(line, ledger_line(p, next[p]++));
        ++count;
    }
    EXPECT_EQ(count, kProcesses * kLines);
}

TEST_F(FilesTest, WriteTextReplacesTheWholeContentInPlace) {
    put("state.json", "a much longer old content");
    write_text(path("state.json"), "{}");
    EXPECT_EQ(get("state.json"), "{}");
    write_text(path("fresh"), "x", 0600);
    EXPECT_EQ(mode_of(path("fresh")), 0600u);
    EXPECT_THROW(write_text(path("no/such/dir/x"), "x"), OsError);
}

TEST_F(FilesTest, AppendLineAddsALineFeedOnlyWhenMissing) {
    append_line(path("log.jsonl"), "{\"a\": 1}");
    append_line(path("log.jsonl"), "{\"b\": 2}\n");
    EXPECT_EQ(get("log.jsonl"), "{\"a\": 1}\n{\"b\": 2}\n");
    EXPECT_EQ(mode_of(path("log.jsonl")) & 0600u, 0600u);
    EXPECT_THROW(append_line(path("no/such/dir/x.jsonl"), "{}"), OsError);
}

TEST_F(FilesTest, AppendLineStartsAfterATornRecordOnANewLine) {
    // A writer killed in the middle of its record left a fragment without a line feed.
    put("log.jsonl", "{\"a\": 1}\n{\"torn\": \"xxxx");
    append_line(path("log.jsonl"), "{\"b\": 2}");
    append_line(path("log.jsonl"), "{\"c\": 3}");
    EXPECT_EQ(get("log.jsonl"), "{\"a\": 1}\n{\"torn\": \"xxxx\n{\"b\": 2}\n{\"c\": 3}\n");
    const auto records = read_jsonl(path("log.jsonl"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1]["b"], 2);
}

// One 6 KB record (more than a page, so a kill can land between its pages): writer `w`'s `i`th.
std::string big_record(int w, int i) {
    return "{\"w\": " + std::to_string(w) + ", \"i\": " + std::to_string(i) + ", \"pad\": \"" +
           std::string(6 * 1024, static_cast<char>('a' + (w + i) % 26)) + "\"}";
}

TEST_F(FilesTest, AKilledAppenderLosesAtMostTheRecordItWasWriting) {
    const std::string ledger = path("ledger.jsonl");
    constexpr int kWriters = 100;
    for (int w = 0; w < kWriters; ++w) {
        struct stat before {};
        const off_t start = ::stat(ledger.c_str(), &before) == 0 ? before.st_size : 0;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                for (int i = 0;; ++i) append_line(ledger, big_record(w, i));
            } catch (...) {
            }
            _exit(1);
        }
        // Killed once it is at work, at a moment of its own loop: often in the middle of a record.
        for (int polls = 0; polls < 200000; ++polls) {
            struct stat now {};
            if (::stat(ledger.c_str(), &now) == 0 && now.st_size > start + static_cast<off_t>(w % 7) * 6000) break;
            ::usleep(50);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    // Every writer's records that survive are its first ones without a gap: the record it was
    // killed in may be lost, never one before it, and never a later writer's first record.
    std::vector<int> next(kWriters, 0);
    int torn = 0;
    for (const auto& record : read_jsonl(ledger)) {
        const int w = record["w"].get<int>();
        ASSERT_TRUE(w >= 0 && w < kWriters);
        ASSERT_EQ(record["i"].get<int>(), next[w]) << "writer " << w << " lost a record before its last";
        ++next[w];
    }
    std::istringstream lines(get("ledger.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && nlohmann::ordered_json::parse(line, nullptr, false).is_discarded()) ++torn;
    }
    EXPECT_LE(torn, kWriters);
    RecordProperty("torn_records", torn);
}

TEST_F(FilesTest, ListDirNamesEveryEntryButDotsAndAnswersFailuresByItsPolicy) {
    put("d/a", "");
    put("d/.hidden", "");
    ASSERT_EQ(::mkdir(path("d/sub").c_str(), 0700), 0);
    std::vector<std::string> names = list_dir(path("d"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "sub"}));

    // A missing folder, a file where a folder should be, and a folder we may not read.
    put("file", "");
    ASSERT_EQ(::mkdir(path("closed").c_str(), 0), 0);
    struct Case {
        std::string dir;
        bool missing;
    };
    const bool root = ::geteuid() == 0;  // root reads a folder of mode 0 all the same
    for (const Case& c : {Case{"none", true}, Case{"file/below", true}, Case{"closed", false}}) {
        SCOPED_TRACE(c.dir);
        EXPECT_TRUE(list_dir(path(c.dir)).empty());
        if (root && !c.missing) continue;
        EXPECT_THROW(list_dir(path(c.dir), ListErrors::raise), OsError);
        if (c.missing) {
            EXPECT_TRUE(list_dir(path(c.dir), ListErrors::raise_unless_missing).empty());
        } else {
            EXPECT_THROW(list_dir(path(c.dir), ListErrors::raise_unless_missing), OsError);
        }
    }
}

TEST_F(FilesTest, MakeDirsAcceptsAnExistingDirectoryOnly) {
    make_dirs(path("a/b/c"));
    make_dirs(path("a/b/c"));
    EXPECT_TRUE(is_dir(path("a/b/c")));
    EXPECT_FALSE(is_file(path("a/b/c")));
    put("file", "");
    EXPECT_TRUE(is_file(path("file")));
    EXPECT_FALSE(is_dir(path("file")));
    EXPECT_FALSE(is_file(path("missing")));
    try {
        make_dirs(path("file"));
        FAIL() << "a file in the way must throw";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_THROW(make_dirs(path("file/below")), OsError);
}

// What identifies a file system object: a write that took its place changes it.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    dev_t rdev = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_dev, st.st_ino, st.st_mode, st.st_rdev};
}

// A write never takes the place of what is not a regular file: a device, a fifo, a socket or a
// directory, and the same behind a link the writer follows. It is refused before anything is made
// beside the target, and the target stays what it was. The device is the test's own node (a null
// device made with mknod where that is permitted); nothing here ever opens or renames a path of
// the machine's /dev.
TEST_F(FilesTest, AWriteRefusesWhatIsNotARegularFileAndLeavesItAsItIs) {
    fs::create_directories(path("targets/dir"));
    ASSERT_EQ(::mkfifo(path("targets/fifo").c_str(), 0600), 0);
    const bool own_device = ::mknod(path("targets/device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    fs::create_directory_symlink(path("targets/dir"), path("targets/link-to-dir"));
    fs::create_symlink(path("targets/fifo"), path("targets/link-to-fifo"));
    if (own_device) fs::create_symlink(path("targets/device"), path("targets/link-to-device"));

    struct Case {
        std::string name;    // the path written
        std::string target;  // what it names
        const char* kind;
        bool follow_symlink;
    };
    std::vector<Case> cases = {
        {"targets/dir", "targets/dir", "a directory", false},
        {"targets/fifo", "targets/fifo", "a fifo", false},
        {"targets/fifo", "targets/fifo", "a fifo", true},
        {"targets/link-to-fifo", "targets/fifo", "a fifo", true},
        {"targets/link-to-dir", "targets/dir", "a directory", true},
    };
    if (own_device) {
        cases.push_back({"targets/device", "targets/device", "a character device", false});
        cases.push_back({"targets/link-to-device", "targets/device", "a character device", true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.follow_symlink ? " (links followed)" : ""));
        const Identity before = identity_of(path(c.target));
        try {
            atomic_write(path(c.name), "{}", {.follow_symlink = c.follow_symlink});
            FAIL() << "the write must be refused";
        } catch (const OsError& e) {
            EXPECT_EQ(e.call(), "replace");
            const std::string named = fs::canonical(path(c.target)).string();
            EXPECT_EQ(e.path(), c.follow_symlink ? named : path(c.target));
            EXPECT_NE(std::string(e.what()).find(e.path()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.kind), std::string::npos) << e.what();
        }
        EXPECT_EQ(identity_of(path(c.target)), before);
        EXPECT_TRUE(fs::is_symlink(path(c.name)) || c.name == c.target);
        EXPECT_TRUE(temp_files(path("targets")).empty());
    }

    // Not following links, the link itself is what the write replaces; what it names stays.
    const Identity fifo = identity_of(path("targets/fifo"));
    atomic_write(path("targets/link-to-fifo"), "{}");
    EXPECT_EQ(get("targets/link-to-fifo"), "{}");
    EXPECT_EQ(identity_of(path("targets/fifo")), fifo);

    // The machine's /dev/null behind a link is only ever looked at: the check refuses it when the
    // link is followed, and lets the link itself be replaced when it is not.
    const Identity null_device = identity_of("/dev/null");
    fs::create_symlink("/dev/null", path("targets/link-to-null"));
    try {
        check_replaceable(path("targets/link-to-null"), /*follow_symlink=*/true);
        FAIL() << "a link to /dev/null must be refused when followed";
    } catch (const OsError& e) {
        EXPECT_EQ(e.path(), path("targets/link-to-null"));
        EXPECT_NE(std::string(e.what()).find("a character device"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(check_replaceable(path("targets/link-to-null"), /*follow_symlink=*/false));
    EXPECT_NO_THROW(check_replaceable(path("targets/nothing-here"), /*follow_symlink=*/true));
    EXPECT_EQ(identity_of("/dev/null"), null_device);
}

// No read or write of a file opens what is not a regular file as one: a fifo would hold the caller
// for ever, and a device or a socket would take a record that is then lost. Each call runs in a
// child process, so a call that blocks fails the test instead of hanging it. The device is the
// test's own node where mknod is permitted; the machine's /dev/null behind a link is only looked at.
TEST_F(FilesTest, NoReadOrWriteBlocksOnOrWritesIntoWhatIsNotARegularFile) {
    fs::create_directories(path("special/dir"));
    ASSERT_EQ(::mkfifo(path("special/fifo").c_str(), 0600), 0);
    fs::create_symlink(path("special/fifo"), path("special/link-to-fifo"));
    fs::create_symlink("/dev/null", path("special/link-to-null"));
    struct Special {
        std::string name;
        const char* kind;
    };
    std::vector<Special> specials = {{"special/dir", "a directory"},
                                     {"special/fifo", "a fifo"},
                                     {"special/link-to-fifo", "a fifo"},
                                     {"special/link-to-null", "a character device"}};
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    const std::string socket_path = path("special/socket");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener >= 0 && socket_path.size() < sizeof address.sun_path) {
        socket_path.copy(address.sun_path, socket_path.size());
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            specials.push_back({"special/socket", "a socket"});
        }
    }
    if (::mknod(path("special/device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        specials.push_back({"special/device", "a character device"});
    }

    struct Call {
        const char* name;
        std::function<void(const std::string&)> run;
        bool says_what = true;  // the refusal names what the path is
    };
    const std::vector<Call> calls = {
        {"read_text", [](const std::string& p) { read_text(p); }},
        {"write_text", [](const std::string& p) { write_text(p, "x"); }},
        {"append_line", [](const std::string& p) { append_line(p, "{}"); }},
        {"backup_file", [](const std::string& p) { backup_file(p, 0); }},
        {"open_regular", [](const std::string& p) { open_regular(p, O_WRONLY | O_CREAT | O_APPEND); }},
        {"LineReader",
         [](const std::string& p) {
             LineReader reader(p);
             std::string_view line;
             if (reader.next(line) || !reader.failed()) throw std::runtime_error("read as a file");
             throw OsError(EINVAL, "read", p, "no lines, failed");
         },
         false},
    };
    for (const Special& special : specials) {
        SCOPED_TRACE(special.name);
        const std::string at = path(special.name);
        const std::string named = fs::is_symlink(at) ? fs::read_symlink(at).string() : at;
        const Identity before = identity_of(named);
        // Every call in one child, an outcome line each.
        const std::optional<std::string> outcomes = testing::in_child([&] {
            std::string lines;
            for (const Call& call : calls) {
                try {
                    call.run(at);
                    lines += "done\n";
                } catch (const OsError& error) {
                    lines += "refused " + std::to_string(error.code()) + " " + error.what() + "\n";
                }
            }
            return lines;
        });
        ASSERT_TRUE(outcomes.has_value()) << "blocked";
        std::istringstream lines(*outcomes);
        for (const Call& call : calls) {
            std::string outcome;
            std::getline(lines, outcome);
            SCOPED_TRACE(call.name);
            EXPECT_EQ(outcome.rfind("refused ", 0), 0u) << outcome;
            // A link is never written through where links are refused (ELOOP); elsewhere the
            // refusal says what the path names.
            if (call.says_what && outcome.rfind("refused " + std::to_string(ELOOP) + " ", 0) != 0) {
                EXPECT_NE(outcome.find(special.kind), std::string::npos) << outcome;
            }
        }
        EXPECT_EQ(identity_of(named), before);
        EXPECT_TRUE(temp_files(path("special")).empty());
    }
    if (listener >= 0) ::close(listener);
}

TEST_F(FilesTest, FileLockIsExclusiveAndWaitsOnlyAsLongAsAllowed) {
    clock::FakeClock clock;
    const std::string lock_path = path("dispatch.lock");
    auto held = FileLock::acquire(lock_path);
    ASSERT_TRUE(held && held->held());

    const double start = clock.monotonic();
    EXPECT_EQ(FileLock::acquire(lock_path, {.timeout = 2.0, .poll_interval = 0.5, .clock = &clock}), std::nullopt);
    EXPECT_DOUBLE_EQ(clock.monotonic() - start, 2.0);
    EXPECT_EQ(FileLock::acquire(lock_path, {.timeout = 0.0}), std::nullopt);

    held->release();
    EXPECT_FALSE(held->held());
    auto second = FileLock::acquire(lock_path, {.timeout = 0.0});
    EXPECT_TRUE(second.has_value());
}

}  // namespace
}  // namespace zembrel::files
