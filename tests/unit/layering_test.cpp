#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

// support/ is the general layer: it must never reach into the tool's own modules.
TEST(Layering, SupportIncludesNothingOfTheTool) {
    const std::filesystem::path dir = std::filesystem::path(ZEMBREL_SOURCE_DIR) / "src/zembrel/support";
    const std::regex include(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            const std::string target = m[1];
            const bool tool_header = target.rfind("zembrel/", 0) == 0 || target.rfind("../", 0) == 0;
            EXPECT_FALSE(tool_header && target.rfind("zembrel/support/", 0) != 0)
                << entry.path().filename() << " includes " << target;
        }
    }
}

}  // namespace
