/*
 * Checks the rebuilding of templates.toml from the shipped blocks. compute_reset reads the present
 * file and the installed agents into a plan holding the new text, the role changes and the
 * templates that would go; apply_reset then writes that text. A backup has to be made between the
 * two, since it copies whatever the file holds at that moment. The tests work on files in a
 * sandboxed home directory and compare the plan with text joined from the same block builders the
 * seeding uses.
 */
#include "zembrel/config/reset.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/seed.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::config {
namespace {

namespace fs = std::filesystem;
using testing::SandboxTest;
using Agents = std::vector<std::string>;

class Reset : public SandboxTest {
protected:
    std::string path() const { return (sandbox.home() / ".config/zembrel/templates.toml").string(); }
    void write(const std::string& content) const { sandbox.write_file("home/.config/zembrel/templates.toml", content); }
    std::string text() const { return sandbox.read_file("home/.config/zembrel/templates.toml"); }
    void configure_primary(const std::string& agent) const {
        sandbox.write_file("home/.config/zembrel/config.toml", "[agent]\ndefault = \"" + agent + "\"\n");
    }
    // Builds a fresh file through the seeding functions, so that a test can compare this route
    // with the reset's. The preamble is seeded after the templates and still ends up on top.
    std::string seeded(const Agents& installed) const {
        ensure_default_template_seeded();
        ensure_blend_template_seeded(installed);
        ensure_preamble_seeded();
        for (const std::string& agent : installed) ensure_agent_seeded(agent);
        return text();
    }
    // Gives the reset's spacing: exactly one empty line between blocks and one newline at the end,
    // however many newlines each block brought along. The blocks are taken by value because they
    // are trimmed here.
    static std::string joined(std::vector<std::string> blocks) {
        std::string out;
        for (std::string& block : blocks) {
            while (!block.empty() && block.back() == '\n') block.pop_back();
            out += (out.empty() ? "" : "\n\n") + block;
        }
        return out + "\n";
    }
};

TEST_F(Reset, WithoutAFileEveryRoleIsNew) {
    const ResetPlan plan = compute_reset({.installed = Agents{"claude", "codex"}});
    // No primary is configured, so claude is assumed and the blend goes to codex, the other
    // installed agent.
    EXPECT_EQ(plan.text, joined({preamble_toml(), default_template_toml(), _blend_template_toml("codex"),
                                 _agent_toml("claude"), _agent_toml("codex")}));
    // Stops the test on another count, since the loop uses the same index for DEFAULT_ROLES.
    ASSERT_EQ(plan.role_changes.size(), 8u);
    for (std::size_t i = 0; i < plan.role_changes.size(); ++i) {
        const RoleChange& change = plan.role_changes[i];
        EXPECT_EQ(change.role, DEFAULT_ROLES[i]);
        EXPECT_EQ(change.old_command, "(none)");
        EXPECT_EQ(change.new_command, *role_command(change.role));
    }
    EXPECT_TRUE(plan.removed_templates.empty());
    EXPECT_TRUE(plan.changed);
    // Without a file there is nothing to save; that is an empty result and not an error.
    EXPECT_EQ(backup_templates_toml(), std::nullopt);

    apply_reset(plan);
    EXPECT_EQ(text(), plan.text);
}

TEST_F(Reset, ASeededFileIsAlreadyFresh) {
    // With two agents installed, seeding adds the blend only when a primary is configured. Without
    // this line the seeded text would lack a block that the reset includes.
    configure_primary("claude");
    const Agents installed{"claude", "codex"};
    const std::string fresh = seeded(installed);
    ResetPlan plan = compute_reset({.installed = installed});
    EXPECT_EQ(plan.text, fresh);
    EXPECT_FALSE(plan.changed);
    EXPECT_TRUE(plan.role_changes.empty());

    // Extra newlines at the end of the file do not count as a change.
    write(fresh + "\n\n");
    EXPECT_FALSE(compute_reset({.installed = installed}).changed);

    // The same values in another order: the text differs, nothing else does.
    std::string reordered = fresh;
    // Moves the chief line down to just above researcher. If either line were spelled differently
    // in the seeded text, find would give npos and the erase or insert would throw instead of
    // testing an unmoved file.
    const std::string chief = "chief       = \"standard\"\n";
    reordered.erase(reordered.find(chief), chief.size());
    reordered.insert(reordered.find("researcher  = \"light\"\n"), chief);
    write(reordered);
    plan = compute_reset({.installed = installed});
    EXPECT_TRUE(plan.changed);
    EXPECT_TRUE(plan.role_changes.empty());
    EXPECT_TRUE(plan.removed_templates.empty());
}

TEST_F(Reset, ReportsRemovedTemplatesAndChangedRoles) {
    write("[roles]\nreviewer = \"deep\"\n"
          "[templates.mine]\nlayout = \"x\"\n"
          "[templates.default]\nlayout = \"x\"\n"
          "[templates.agentic]\nlayout = \"x\"\n"
          "[templates.blend]\nlayout = \"x\"\n");
    ResetPlan plan = compute_reset({.installed = Agents{"claude"}});
    // The names come sorted, not in file order. The default template is replaced by its shipped
    // form, so it is not listed; blend is, because a reset for a single agent ships none.
    EXPECT_EQ(plan.removed_templates, (std::vector<std::string>{"agentic", "blend", "mine"}));
    EXPECT_EQ(plan.role_changes, (std::vector<RoleChange>{{"reviewer", _assemble("claude", "deep"), _assemble("claude", "standard")}}));

    plan = compute_reset({.installed = Agents{"claude", "codex"}});
    // With a second agent the fresh text has a blend again, so only the other two templates are
    // lost.
    EXPECT_EQ(plan.removed_templates, (std::vector<std::string>{"agentic", "mine"}));
    // The one tier change is reported for each agent's command, claude's first.
    EXPECT_EQ(plan.role_changes,
              (std::vector<RoleChange>{{"reviewer", _assemble("claude", "deep"), _assemble("claude", "standard")},
                                       {"reviewer", _assemble("codex", "deep"), _assemble("codex", "standard")}}));

    // Planning is the dry run: the file and its directory are as they were.
    EXPECT_EQ(text(), "[roles]\nreviewer = \"deep\"\n"
                      "[templates.mine]\nlayout = \"x\"\n"
                      "[templates.default]\nlayout = \"x\"\n"
                      "[templates.agentic]\nlayout = \"x\"\n"
                      "[templates.blend]\nlayout = \"x\"\n");
    // One entry means that planning left no backup or temporary file beside templates.toml.
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.home() / ".config/zembrel"), fs::directory_iterator()), 1);
}

TEST_F(Reset, OldCommandsComeFromTheSurvivingTemplatesLiterals) {
    write("[templates.native.commands]\nimplementer = \"native-impl\"\n[templates.agentic.commands]\nplanner = 42\n");
    ResetPlan plan = compute_reset({.installed = Agents{"claude"}});
    // A command that is not a string is still reported, as its text: the integer 42 becomes "42".
    // Roles without a literal command keep their defaults and are not listed.
    EXPECT_EQ(plan.role_changes, (std::vector<RoleChange>{{"implementer", "native-impl", *role_command("implementer")},
                                                          {"planner", "42", *role_command("planner")}}));
    write("[templates.native.commands]\nimplementer = \"native-impl\"\n[templates.default.commands]\nimplementer = \"mine\"\n");
    plan = compute_reset({.installed = Agents{"claude"}});
    // Both templates give implementer a command, yet there is one change, and its old command is
    // the default template's.
    EXPECT_EQ(plan.role_changes, (std::vector<RoleChange>{{"implementer", "mine", *role_command("implementer")}}));
}

TEST_F(Reset, ThePrimaryAgentAndTheBlend) {
    // The only usable agent is the primary.
    ResetPlan plan = compute_reset({.installed = Agents{"cursor"}});
    // A single agent is its own primary, so there is no other to give a blend to.
    EXPECT_EQ(plan.text, joined({preamble_toml(), default_template_toml(), _agent_toml("cursor")}));
    EXPECT_EQ(plan.role_changes[0].new_command, _assemble("cursor", "standard"));
    // Several usable and none configured: claude is assumed (without a block), the blend goes to cursor.
    plan = compute_reset({.installed = Agents{"cursor", "codex"}});
    // cursor gets the blend as the first agent in the list that is not the primary; codex, further
    // down, gets only its own block.
    EXPECT_EQ(plan.text, joined({preamble_toml(), default_template_toml(), _blend_template_toml("cursor"),
                                 _agent_toml("cursor"), _agent_toml("codex")}));
    EXPECT_EQ(plan.role_changes[0].new_command, *role_command("chief"));
}

TEST_F(Reset, FailsOnAFileThatIsNotTomlAndBacksUpBeforeApplying) {
    write("[roles\n");
    EXPECT_THROW(compute_reset({.installed = Agents{"claude"}}), InvalidValue);
    // This file parses, but "turbo" is not a tier. It fails with the same exception as the syntax
    // error above, so in both cases no plan exists that could be applied.
    write("[roles]\nreviewer = \"turbo\"\n");
    EXPECT_THROW(compute_reset({.installed = Agents{"claude"}}), InvalidValue);

    write("[templates.mine]\nlayout = \"x\"\n");
    const ResetPlan plan = compute_reset({.installed = Agents{"claude"}});
    const std::optional<std::string> saved = backup_templates_toml();
    ASSERT_TRUE(saved);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the name open.
    EXPECT_EQ(fs::path(*saved).filename().string().rfind("templates.toml.bak-", 0), 0u);
    apply_reset(plan);
    EXPECT_EQ(text(), plan.text);
    // read_file takes a path below the sandbox root, hence the relative form. The backup must hold
    // the old text even after the reset was applied.
    EXPECT_EQ(sandbox.read_file(fs::relative(*saved, sandbox.root())), "[templates.mine]\nlayout = \"x\"\n");
}

}  // namespace
}  // namespace zembrel::config
