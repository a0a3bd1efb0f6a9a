/*
 * Checks how templates.toml is filled with the shipped blocks and how retired commands in it are
 * replaced. Text builders make each block, and the ensure functions put a block into the file only
 * where it is missing, returning whether they wrote. The blocks' places in the file do not follow
 * the order of the calls. migrate_role_commands works on the existing text and saves a backup
 * before it changes anything. The expected blocks are mostly spelled out here, so a change to the
 * shipped text has to be made in both places.
 */
#include "zembrel/config/seed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/tiers/models_flags.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::config {
namespace {

namespace fs = std::filesystem;
using testing::SandboxTest;

// The longest key, implementer with 11 characters, sets the column of the equals signs: chief,
// with 5, is followed by 7 blanks instead of 1.
const std::string ROLES_BLOCK = "[roles]\n"
                                "chief       = \"standard\"\n"
                                "analyst     = \"max\"\n"
                                "conductor   = \"deep\"\n"
                                "principal   = \"standard\"\n"
                                "planner     = \"standard\"\n"
                                "implementer = \"standard\"\n"
                                "reviewer    = \"standard\"\n"
                                "researcher  = \"light\"\n";

// The same eight roles as in ROLES_BLOCK but in another order, so neither list can stand in for
// the other.
const std::string DEFAULT_BLOCK =
    "[templates.default]\n"
    "layout     = \"default_main_left_grid_right\"\n"
    "entry_role = \"chief\"\n"
    "roles      = [\"chief\", \"conductor\", \"analyst\", \"principal\", \"implementer\", \"reviewer\", \"planner\", "
    "\"researcher\"]\n";

// The two tables are aligned separately: command sets the width in the first, standard in the
// second.
const std::string CODEX_BLOCK = "[agents.codex]\n"
                                "command = \"codex\"\n"
                                "common  = \"--sandbox workspace-write -a never\"\n"
                                "\n"
                                "[agents.codex.tiers]\n"
                                "max      = \"--model gpt-5.6-terra -c model_reasoning_effort=high\"\n"
                                "deep     = \"--model gpt-5.6-terra -c model_reasoning_effort=high\"\n"
                                "standard = \"--model gpt-5.6-terra -c model_reasoning_effort=medium\"\n"
                                "light    = \"--model gpt-5.5 -c model_reasoning_effort=low\"\n";

// Only researcher and reviewer are handed to the secondary agent; the template's other three roles
// get no entry in its agents table.
std::string blend_block(const std::string& secondary) {
    return "[templates.blend]\n"
           "layout     = \"main_left_grid_right\"\n"
           "entry_role = \"researcher\"\n"
           "roles      = [\"researcher\", \"planner\", \"principal\", \"implementer\", \"reviewer\"]\n"
           "\n"
           "[templates.blend.agents]\n"
           "researcher = \"" + secondary + "\"\n"
           "reviewer   = \"" + secondary + "\"\n";
}

// The tier flags come from the models table and are not spelled out, so a new model there needs no
// edit here. This checks where the flags stand in the block, not what they are.
std::string claude_block() {
    auto flags = [](const char* tier) { return tiers::models::flags_for(*tiers::models::preset_rung(tier)); };
    return "[agents.claude]\n"
           "command = \"claude\"\n"
           "common  = \"--permission-mode auto\"\n"
           "\n"
           "[agents.claude.tiers]\n"
           "max      = \"" + flags("max") + "\"\n"
           "deep     = \"" + flags("deep") + "\"\n"
           "standard = \"" + flags("standard") + "\"\n"
           "light    = \"" + flags("light") + "\"\n";
}

class Seeding : public SandboxTest {
protected:
    std::string path() const { return (sandbox.home() / ".config/zembrel/templates.toml").string(); }
    std::string text() const { return sandbox.read_file("home/.config/zembrel/templates.toml"); }
    void write(const std::string& content) const { sandbox.write_file("home/.config/zembrel/templates.toml", content); }

    // The asset sync's order; the results of the calls.
    std::vector<bool> seed(const std::vector<std::string>& installed) const {
        // A braced list is evaluated from left to right, so the calls run in this order and the
        // results stand in it: default template, blend, preamble, then one for each agent.
        std::vector<bool> wrote{ensure_default_template_seeded(), ensure_blend_template_seeded(installed),
                                ensure_preamble_seeded()};
        for (const std::string& agent : installed) wrote.push_back(ensure_agent_seeded(agent));
        return wrote;
    }
};

TEST(SeedText, BlocksAreAlignedByTheirLongestKey) {
    // The size and the line count pin the header, so an edit to its text has to update both
    // numbers.
    EXPECT_EQ(PREAMBLE_HEADER.size(), 1206u);
    EXPECT_EQ(std::count(PREAMBLE_HEADER.begin(), PREAMBLE_HEADER.end(), '\n'), 25);
    EXPECT_EQ(preamble_toml(), std::string(PREAMBLE_HEADER) + "\n" + ROLES_BLOCK);
    EXPECT_EQ(default_template_toml(), DEFAULT_BLOCK);
    EXPECT_EQ(_agent_toml("codex"), CODEX_BLOCK);
    EXPECT_EQ(_blend_template_toml("codex"), blend_block("codex"));
    EXPECT_EQ(_blend_template_toml("cursor"), blend_block("cursor"));
    // A role named twice stays twice, and without an entry role that line is left out, which makes
    // layout the longest key.
    EXPECT_EQ(_template_toml("x", "l", {"a", "a"}), "[templates.x]\nlayout = \"l\"\nroles  = [\"a\", \"a\"]\n");
    EXPECT_EQ(_aligned_table({{"command", "c"}, {"common", "d"}}),
              (std::vector<std::string>{"command = \"c\"", "common  = \"d\""}));
    EXPECT_EQ(_aligned_table({{"k", "say \"hi\" \\"}}), std::vector<std::string>{"k = \"say \\\"hi\\\" \\\\\""});
    EXPECT_THROW(_aligned_table({}), InvalidValue);
    EXPECT_THROW(_agent_toml("gemini"), MissingKey);
}

TEST(SeedText, ThePreambleIsTheShippedText) {
    const std::string header(PREAMBLE_HEADER);
    EXPECT_NE(header.find("\n#     <agents.X.command> <agents.X.tiers[tier]> <agents.X.common>\n"), std::string::npos);
    EXPECT_NE(header.find("\n#   3.5 session tier: override      a --saver dispatch's per-item tier\n"), std::string::npos);
    EXPECT_NE(header.find("\n#   4. [agents.<a>] command/common the binary and the flags every role gets\n"),
              std::string::npos);
    // The last line is 43 characters long with its newline, so finding it at size minus 43 means
    // that nothing follows it.
    EXPECT_EQ(header.rfind("#   zembrel config set roles.reviewer deep\n"), header.size() - 43);
    // Looks at the character before each newline except the final one, where at + 1 equals the
    // size and the loop ends. The last line's text is already fixed by the check above.
    for (std::size_t at = header.find('\n'); at + 1 < header.size(); at = header.find('\n', at + 1)) {
        EXPECT_NE(header[at - 1], ' ') << "trailing blank before offset " << at;
    }
}

TEST_F(Seeding, FromNothingTheBlocksComeInShippedOrder) {
    const std::vector<std::string> installed{"claude", "codex"};
    // The second result is false because no primary is configured, so no blend is written although
    // two agents are installed.
    EXPECT_EQ(seed(installed), (std::vector<bool>{true, false, true, true, true}));
    // The preamble was seeded after the default template but stands first: it goes on top of what
    // is there, while the agents' blocks follow at the end.
    const std::string expected = std::string(PREAMBLE_HEADER) + "\n" + ROLES_BLOCK + "\n" + DEFAULT_BLOCK + "\n" +
                                 claude_block() + "\n" + CODEX_BLOCK;
    EXPECT_EQ(text(), expected);

    // The unchanged time shows that a second run does not even rewrite the file with the same
    // text.
    const fs::file_time_type before = fs::last_write_time(path());
    EXPECT_EQ(seed(installed), (std::vector<bool>{false, false, false, false, false}));
    EXPECT_EQ(text(), expected);
    EXPECT_EQ(fs::last_write_time(path()), before);
}

TEST_F(Seeding, AConfiguredPrimaryBringsTheBlend) {
    sandbox.write_file("home/.config/zembrel/config.toml", "[agent]\ndefault = \"claude\"\n");
    EXPECT_EQ(seed({"claude", "codex"}), (std::vector<bool>{true, true, true, true, true}));
    // The blend was written before the preamble and the agents, and ends up between the default
    // template and the agents' blocks.
    EXPECT_EQ(text(), std::string(PREAMBLE_HEADER) + "\n" + ROLES_BLOCK + "\n" + DEFAULT_BLOCK + "\n" + blend_block("codex") +
                          "\n" + claude_block() + "\n" + CODEX_BLOCK);
}

TEST_F(Seeding, ASyntaxErrorLeavesTheFileAlone) {
    const std::string broken = "[templates.default\nlayout = 1\n";
    write(broken);
    ::setenv("ZEMBREL_AGENT", "claude", 1);
    // The primary set above would allow a blend, so its false comes from the broken file. Seeding
    // gives up quietly here, whereas compute_reset throws on a syntax error.
    EXPECT_EQ(seed({"claude", "codex"}), (std::vector<bool>{false, false, false, false, false}));
    EXPECT_EQ(text(), broken);
}

TEST_F(Seeding, ExistingContentIsKeptAndJoinedByOneEmptyLine) {
    write("[templates.mine]\nlayout = \"x\"\nroles = [\"researcher\"]\n");
    EXPECT_TRUE(ensure_default_template_seeded());
    // The default template is put in front of the user's own template and not after it.
    EXPECT_EQ(text(), DEFAULT_BLOCK + "\n[templates.mine]\nlayout = \"x\"\nroles = [\"researcher\"]\n");

    // A default template with other values counts as present, so the user's version stays.
    write("[templates.default]\nlayout = \"mine\"\nroles = []\n");
    EXPECT_FALSE(ensure_default_template_seeded());

    write("");
    EXPECT_TRUE(ensure_preamble_seeded());
    EXPECT_EQ(text(), preamble_toml());
    write("");
    EXPECT_TRUE(ensure_agent_seeded("codex"));
    // The newline that parts a block from earlier content is written for an empty file too, so the
    // text begins with an empty line.
    EXPECT_EQ(text(), "\n" + CODEX_BLOCK);

    // It is enough that the key exists. An integer named roles keeps the preamble out, and a lone
    // tiers table already makes agents.codex present.
    write("roles = 3\n[agents.codex.tiers]\nmax = \"x\"\n");
    EXPECT_FALSE(ensure_preamble_seeded());
    EXPECT_FALSE(ensure_agent_seeded("codex"));
    EXPECT_THROW(ensure_agent_seeded("gemini"), MissingKey);
}

TEST_F(Seeding, TheBlendGoesToTheFirstOtherUsableAgent) {
    ::setenv("ZEMBREL_AGENT", "codex", 1);
    // The only agent is the primary itself, so there is no other to blend with, and no file is
    // created for nothing.
    EXPECT_FALSE(ensure_blend_template_seeded({"codex"}));
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_TRUE(ensure_blend_template_seeded({"cursor", "codex"}));
    EXPECT_EQ(text(), blend_block("cursor"));
    EXPECT_FALSE(ensure_blend_template_seeded({"cursor", "codex"}));
    ::setenv("ZEMBREL_AGENT", "gemini", 1);
    // Removed so that the false below cannot come from the blend already in the file. It comes
    // from the primary: gemini is not among the installed agents.
    fs::remove(path());
    EXPECT_FALSE(ensure_blend_template_seeded({"cursor", "codex"}));
}

TEST_F(Seeding, RetiredRoleCommandsAreReplacedWithABackup) {
    // A command is replaced when the whole quoted string is a retired name, in either kind of
    // quotes. One with an argument, without quotes, with a capital or with an unknown role stays.
    // The search works on the text and not on parsed TOML: it reaches into the comment line, and
    // the unquoted value would not parse.
    write("[roles]\nreviewer = \"deep\"\n"
          "[templates.t.commands]\n"
          "researcher = \"zembrel-researcher\"\n"
          "planner = 'zembrel:planner'\n"
          "reviewer = \"zembrel-reviewer\"\n"
          "principal = \"zembrel-principal --fast\"\n"
          "implementer = zembrel-implementer\n"
          "chief = \"Zembrel-chief\"\n"
          "# old: \"zembrel-analyst\"\n"
          "x = \"zembrel-mystery\"\n");
    EXPECT_TRUE(migrate_role_commands());
    // Replaced values come out in double quotes, also where the old one had single quotes, as for
    // planner.
    EXPECT_EQ(text(), "[roles]\nreviewer = \"deep\"\n"
                      "[templates.t.commands]\n"
                      "researcher = \"" + *role_command("researcher") + "\"\n"
                      "planner = \"" + *role_command("planner") + "\"\n"
                      "reviewer = \"" + *role_command("reviewer") + "\"\n"
                      "principal = \"zembrel-principal --fast\"\n"
                      "implementer = zembrel-implementer\n"
                      "chief = \"Zembrel-chief\"\n"
                      "# old: \"" + *role_command("analyst") + "\"\n"
                      "x = \"zembrel-mystery\"\n");
    int backups = 0;
    for (const auto& entry : fs::directory_iterator(sandbox.home() / ".config/zembrel")) {
        backups += entry.path().filename().string().rfind("templates.toml.bak-", 0) == 0;
    }
    EXPECT_EQ(backups, 1);

    // None of the replacements is itself a retired name, so a second run finds nothing, returns
    // false and does not touch the file.
    const fs::file_time_type before = fs::last_write_time(path());
    EXPECT_FALSE(migrate_role_commands());
    EXPECT_EQ(fs::last_write_time(path()), before);
    fs::remove(path());
    EXPECT_FALSE(migrate_role_commands());
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(legacy_role_commands().size(), 16u);
}

}  // namespace
}  // namespace zembrel::config
