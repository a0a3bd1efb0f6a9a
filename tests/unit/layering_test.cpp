#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The rooms of src/zembrel/, lowest first, as docs/architecture.md lists them. A file may
// include headers of its own room and of rooms below it, never above: that keeps the include
// graph free of loops and tells a new module where it may live. A file's room is the deepest
// listed folder that holds it, so backends/tmux/ stands apart from backends/.
const std::vector<std::string> ROOMS = {
    "support",   "platform",         "state",          "memory",       "agents",        "tiers",
    "config",    "backends",         "backends/common", "backends/tmux", "backends/cmux", "headless",
    "backends/hub", "backends/selection", "handoff",   "messaging",    "watchdog",      "hooks",
    "mcp",       "status",           "operator",       "maintenance",  "cli",
};

const fs::path& source_root() {
    static const fs::path root = fs::path(ZEMBREL_SOURCE_DIR) / "src/zembrel";
    return root;
}

// The rank of the room that holds `relative` (a path below src/zembrel/), or -1 when no listed
// room holds it.
int room_rank(const std::string& relative) {
    int best = -1;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < ROOMS.size(); ++i) {
        const std::string prefix = ROOMS[i] + "/";
        if (relative.rfind(prefix, 0) == 0 && prefix.size() > best_length) {
            best = static_cast<int>(i);
            best_length = prefix.size();
        }
    }
    return best;
}

std::vector<std::string> tool_includes(const fs::path& file) {
    static const std::regex include(R"(^\s*#\s*include\s*[<"]zembrel/([^>"]+)[>"])");
    std::vector<std::string> found;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, include)) found.push_back(m[1]);
    }
    return found;
}

std::vector<fs::path> source_files(const fs::path& root = source_root()) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Layering, EveryFileLivesInAListedRoom) {
    for (const auto& file : source_files()) {
        const std::string relative = fs::relative(file, source_root()).generic_string();
        EXPECT_GE(room_rank(relative), 0) << relative << " is in no room of the order; add its folder to ROOMS "
                                          << "and docs/architecture.md";
    }
}

TEST(Layering, NoRoomIncludesARoomAboveIt) {
    for (const auto& file : source_files()) {
        const std::string relative = fs::relative(file, source_root()).generic_string();
        const int own = room_rank(relative);
        for (const auto& target : tool_includes(file)) {
            const int included = room_rank(target);
            EXPECT_TRUE(included >= 0 && included <= own)
                << relative << " includes zembrel/" << target << ", which lies above it";
        }
    }
}

// Relative includes would slip past the check above.
TEST(Layering, ToolHeadersAreIncludedByTheirFullName) {
    static const std::regex relative_include(R"(^\s*#\s*include\s*"\.\./)");
    for (const auto& file : source_files()) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            EXPECT_FALSE(std::regex_search(line, relative_include)) << file << ": " << line;
        }
    }
}

// The stand-ins play programs this machine lacks, so they know nothing of the tool but its general
// helpers; the one program that runs a tool entry of its own says which.
TEST(Layering, StandInsIncludeOnlyTheGeneralHelpers) {
    const fs::path fakes = fs::path(ZEMBREL_SOURCE_DIR) / "tests/fakes";
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"tmux_persist_entry.cpp", "backends/tmux/persist.hpp"},
    };
    for (const auto& file : source_files(fakes)) {
        const std::string relative = fs::relative(file, fakes).generic_string();
        for (const auto& target : tool_includes(file)) {
            const bool allowed = target.rfind("support/", 0) == 0 ||
                                 std::find(entries.begin(), entries.end(), std::pair(relative, target)) != entries.end();
            EXPECT_TRUE(allowed) << "tests/fakes/" << relative << " includes zembrel/" << target;
        }
    }
}

TEST(Layering, TheRankingItselfSeesSubfoldersAsTheirOwnRooms) {
    EXPECT_LT(room_rank("backends/base.hpp"), room_rank("backends/tmux/cli.hpp"));
    EXPECT_LT(room_rank("support/files.hpp"), room_rank("state/paths.hpp"));
    EXPECT_EQ(room_rank("nowhere/x.hpp"), -1);
    EXPECT_EQ(room_rank("backendsx/y.hpp"), -1);
}

}  // namespace
