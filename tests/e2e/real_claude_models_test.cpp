// The model ids of the shipped manifest against the real agent program: every id a pane may be
// started with must be one that `claude` recognises, or the pane runs on a model the user did not
// choose after a warning nobody reads.
//
// The real program is optional here. It is looked for, in this order, at:
//   $ZEMBREL_REAL_CLAUDE  the `claude` executable itself, or a directory holding
//                         node_modules/.bin/claude (an npm prefix);
//   <repo>/build/npm/node_modules/.bin/claude  the test cache the bootstrap installs it into.
// Without it the test is skipped and says where it looked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/tiers/models_loader.hpp"

namespace zembrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string SHIPPED_MANIFEST = std::string(ZEMBREL_SOURCE_DIR) + "/assets/models.toml";
const std::string CACHED_CLAUDE = std::string(ZEMBREL_SOURCE_DIR) + "/build/npm/node_modules/.bin/claude";

bool executable(const fs::path& path) { return fs::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

// The real program, or none (with the places looked at in `looked`).
std::optional<std::string> find_real_claude(std::string& looked) {
    std::vector<fs::path> candidates;
    if (const char* configured = std::getenv("ZEMBREL_REAL_CLAUDE"); configured != nullptr && *configured != '\0') {
        const fs::path path(configured);
        candidates.push_back(fs::is_directory(path) ? path / "node_modules" / ".bin" / "claude" : path);
    }
    candidates.emplace_back(CACHED_CLAUDE);
    for (const fs::path& candidate : candidates) {
        if (executable(candidate)) return fs::canonical(candidate).string();
        looked += (looked.empty() ? "" : ", ") + candidate.string();
    }
    return std::nullopt;
}

std::vector<std::string> shipped_model_ids() {
    tiers::models::Loader loader(SHIPPED_MANIFEST);
    std::vector<std::string> ids;
    for (const auto& [id, model] : loader.load("/nonexistent/models.toml")->models) ids.push_back(id);
    return ids;
}

// What the program says for a model it does not know.
bool unrecognised(const RunResult& run) {
    const std::string said = run.out + run.err;
    return said.find("recognize the model") != std::string::npos || said.find("unrecognized_model") != std::string::npos;
}

TEST(ShippedModels, NameOnlyIdsTheAgentProgramWasSeenToAccept) {
    // Seen accepted by @anthropic-ai/claude-code 2.1.348; "claude-haiku-5" was refused.
    const std::vector<std::string> accepted{"claude-opus-5", "claude-sonnet-5", "claude-haiku-5-5", "claude-haiku-4-5"};
    for (const std::string& id : shipped_model_ids()) EXPECT_THAT(accepted, ::testing::Contains(id));
}

TEST(RealClaude, RecognisesEveryModelOfTheShippedManifest) {
    std::string looked;
    const std::optional<std::string> claude = find_real_claude(looked);
    if (!claude) GTEST_SKIP() << "the real claude (npm @anthropic-ai/claude-code) is not installed; looked at " << looked;

    Sandbox sandbox;
    ::setenv("DISABLE_TELEMETRY", "1", 1);
    ::setenv("DISABLE_AUTOUPDATER", "1", 1);
    for (const char* secret : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_OAUTH_TOKEN"}) {
        ::unsetenv(secret);
    }
    // The check itself: a made-up id draws the warning, so its absence below means something.
    const RunResult bogus = run_program({*claude, "-p", "hi", "--model", "claude-haiku-5"}, "", 120);
    ASSERT_FALSE(bogus.timed_out);
    ASSERT_TRUE(unrecognised(bogus)) << bogus.out << bogus.err;

    for (const std::string& id : shipped_model_ids()) {
        const RunResult run = run_program({*claude, "-p", "hi", "--model", id}, "", 120);
        EXPECT_FALSE(run.timed_out) << id;
        EXPECT_FALSE(unrecognised(run)) << id << ": " << run.out << run.err;
    }
}

}  // namespace
}  // namespace zembrel::testing
