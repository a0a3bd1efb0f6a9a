// The model ids of the shipped manifest against the real agent program: every id a pane may be
// started with must be one that `claude` recognises, or the pane runs on a model the user did not
// choose after a warning nobody reads. The real program runs against the stand-in model API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/model_api.hpp"
#include "support/real_claude.hpp"
#include "support/run_program.hpp"
#include "support/sandbox.hpp"
#include "zembrel/tiers/models_loader.hpp"

namespace zembrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string SHIPPED_MANIFEST = std::string(ZEMBREL_SOURCE_DIR) + "/assets/models.toml";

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
    ZEMBREL_SKIP_WITHOUT_REAL_CLAUDE();
    Sandbox sandbox;
    ModelApi api(sandbox);
    ASSERT_TRUE(api.ok()) << api.error();
    RealClaude claude(sandbox, api);
    const fs::path project = sandbox.root() / "project";
    fs::create_directories(project);
    // The check itself: a made-up id draws the warning, so its absence below means something.
    const RunResult bogus = claude.print({"hi", "--model", "claude-haiku-5"}, project);
    ASSERT_FALSE(bogus.timed_out);
    ASSERT_TRUE(unrecognised(bogus)) << bogus.out << bogus.err;

    for (const std::string& id : shipped_model_ids()) {
        const RunResult run = claude.print({"hi", "--model", id}, project);
        EXPECT_FALSE(run.timed_out) << id;
        EXPECT_FALSE(unrecognised(run)) << id << ": " << run.out << run.err;
    }
}

}  // namespace
}  // namespace zembrel::testing
