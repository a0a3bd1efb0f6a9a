// The shipped role prompts and command files are what the agents act on: every marker example a
// prompt shows must mean, to the tool's own marker parsers, exactly what the prompt says it
// means, and the command files must reach the role's prompt with the typed text.
//
// A marker example in a prompt is written as
//   **`$ZEMBREL_MARKER_DIR/<file>`**
//   ```
//   <content>
//   ```
//   Means: <meaning>.
// with the meaning in one of these shapes (names and values in backticks):
//   next role `R`, artifact `A`[, <directive> `V`]...   a ".done" marker
//   back to `R`[, gap `G`], artifact `A`                a ".blocked" marker
//   run complete, the chief is pointed at `A`            "run.complete"
//   the conductor leads this run                         "conductor-run"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"
#include "zembrel/agents/claude_settings.hpp"
#include "zembrel/backends/hub/backend.hpp"
#include "zembrel/messaging/ask.hpp"
#include "zembrel/messaging/transport.hpp"
#include "zembrel/platform/assets.hpp"
#include "zembrel/state/markers.hpp"
#include "zembrel/state/paths.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"
#include "zembrel/support/strings.hpp"
#include "zembrel/tiers/prompt.hpp"

namespace zembrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Example {
    std::string file;     // the marker's file name
    std::string content;  // the block's lines, each ending in a line feed
    std::string means;    // the text after "Means: ", without the final full stop
    int line = 0;         // where the file name stands, from 1
};

std::string asset(const std::string& relative) {
    const std::optional<std::string> text =
        files::read_text(paths::join(platform::assets::shipped_assets_dir(), relative));
    if (!text) throw std::runtime_error("missing asset " + relative);
    return *text;
}

std::string prompt_of(std::string_view role) { return asset("prompts/" + std::string(role) + ".prompt.md"); }

// The marker examples of a prompt, in order. A file name line not followed by a fenced block and
// a "Means:" line fails the calling test.
std::vector<Example> examples_of(const std::string& prompt) {
    static const regex::Regex head(R"(^\*\*`\$ZEMBREL_MARKER_DIR/([A-Za-z.\-]+)`\*\*$)");
    const std::vector<std::string> lines = pyfmt::splitlines(prompt);
    std::vector<Example> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::optional<regex::Match> match = head.match(lines[i]);
        if (!match) continue;
        Example example{.file = match->str(1), .content = "", .means = "", .line = static_cast<int>(i + 1)};
        std::size_t at = i + 1;
        EXPECT_TRUE(at < lines.size() && lines[at] == "```") << "no block after line " << example.line;
        for (++at; at < lines.size() && lines[at] != "```"; ++at) example.content += lines[at] + "\n";
        ++at;
        EXPECT_TRUE(at < lines.size() && lines[at].starts_with("Means: ") && lines[at].ends_with("."))
            << "no Means line after the block of line " << example.line;
        if (at < lines.size()) example.means = lines[at].substr(7, lines[at].size() - 8);
        found.push_back(std::move(example));
        i = at;
    }
    return found;
}

// The "key `value`" pairs of a meaning, in order ("next role", "back to", "gap", "artifact", a
// directive name, "run complete, the chief is pointed at").
std::vector<std::pair<std::string, std::string>> pairs_of(const std::string& means) {
    static const regex::Regex pair(R"((?:^|, )([a-z ,]+?) `([^`]*)`)");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const regex::Match& match : pair.finditer(means)) pairs.emplace_back(match.str(1), match.str(2));
    return pairs;
}

// What the tool's parsers make of an example, in the words of a meaning.
std::vector<std::pair<std::string, std::string>> parsed_meaning(std::string_view role, const Example& example) {
    const state::Stage* stage = state::find_stage(role);
    if (stage == nullptr) throw std::runtime_error("no stage for " + std::string(role));
    std::vector<std::pair<std::string, std::string>> meaning;
    if (example.file == std::string(role) + ".done") {
        const state::DoneMarker marker = state::parse_done_marker(example.content, *stage);
        meaning.emplace_back("next role", marker.destination.value_or("(nobody)"));
        meaning.emplace_back("artifact", marker.artifact);
        for (const auto& [name, value] : state::parse_done_directives(example.content).entries) {
            if (name != "route") meaning.emplace_back(name, value);
        }
    } else if (example.file == std::string(role) + ".blocked") {
        const state::BlockedMarker marker = state::parse_blocked_marker(example.content, *stage);
        meaning.emplace_back("back to", marker.destination.value_or("(nobody)"));
        if (marker.gap) meaning.emplace_back("gap", *marker.gap);
        meaning.emplace_back("artifact", marker.artifact);
    } else if (example.file == "run.complete") {
        // The chief's notice quotes the marker's whole stripped content.
        meaning.emplace_back("run complete, the chief is pointed at", pyfmt::strip(example.content));
    } else {
        meaning.emplace_back("file", example.file);
    }
    return meaning;
}

TEST(ShippedPrompts, EveryMarkerExampleParsesToWhatThePromptSaysItMeans) {
    int checked = 0;
    for (const std::string_view role : state::CANONICAL_ROLES) {
        const std::string prompt = prompt_of(role);
        const std::vector<Example> examples = examples_of(prompt);
        ASSERT_FALSE(examples.empty()) << role;
        // The first example is the usual case, the one a reader follows when nothing else applies.
        EXPECT_TRUE(examples.front().file == std::string(role) + ".done" || examples.front().file == "run.complete")
            << role;
        for (const Example& example : examples) {
            const std::string where = std::string(role) + " line " + std::to_string(example.line);
            if (example.file == "conductor-run") {
                EXPECT_EQ(role, "conductor") << where;
                EXPECT_EQ(example.means, "the conductor leads this run") << where;
                ++checked;
                continue;
            }
            const bool own = example.file == std::string(role) + ".done" || example.file == std::string(role) + ".blocked";
            const bool ends_runs = example.file == "run.complete" && (role == "reviewer" || role == "conductor");
            EXPECT_TRUE(own || ends_runs) << where << ": " << example.file;
            EXPECT_EQ(parsed_meaning(role, example), pairs_of(example.means)) << where << "\n" << example.content;
            ++checked;
        }
    }
    EXPECT_GE(checked, 20);
}

TEST(ShippedPrompts, ExampleExtractionCatchesAMarkerThatMeansSomethingElse) {
    // A route the planner may not take falls back to its next role, and a tier line in a blocked
    // marker becomes part of the artifact: both are the slips the check is there for.
    const std::vector<Example> examples = examples_of(
        "**`$ZEMBREL_MARKER_DIR/planner.done`**\n```\nroute: chief-of-staff\nx.md\n```\n"
        "Means: next role `chief-of-staff`, artifact `x.md`.\n\n"
        "**`$ZEMBREL_MARKER_DIR/planner.blocked`**\n```\ngap: specification\ntier: deep\nx.md\n```\n"
        "Means: back to `researcher`, gap `specification`, artifact `x.md`.\n");
    ASSERT_EQ(examples.size(), 2u);
    EXPECT_NE(parsed_meaning("planner", examples[0]), pairs_of(examples[0].means));
    EXPECT_EQ(parsed_meaning("planner", examples[0]).front().second, "principal");
    EXPECT_NE(parsed_meaning("planner", examples[1]), pairs_of(examples[1].means));
    EXPECT_EQ(parsed_meaning("planner", examples[1]).back().second, "tier: deep x.md");
}

// The text of `prompt` outside its fenced blocks.
std::string prose_of(const std::string& prompt) {
    std::string prose;
    bool fenced = false;
    for (const std::string& line : pyfmt::splitlines(prompt)) {
        if (line.starts_with("```")) {
            fenced = !fenced;
        } else if (!fenced) {
            prose += line + "\n";
        }
    }
    return prose;
}

// The texts in backticks of `prose`.
std::vector<std::string> code_spans(const std::string& prose) {
    std::vector<std::string> spans;
    for (std::size_t open = prose.find('`'); open != std::string::npos;) {
        const std::size_t close = prose.find('`', open + 1);
        if (close == std::string::npos) break;
        spans.push_back(prose.substr(open + 1, close - open - 1));
        open = prose.find('`', close + 1);
    }
    return spans;
}

// The section under "## <title>", up to the next heading of that level.
std::string section_of(const std::string& prompt, const std::string& title) {
    const std::size_t at = prompt.find("\n## " + title + "\n");
    if (at == std::string::npos) return "";
    const std::size_t end = prompt.find("\n## ", at + 1);
    return prompt.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

TEST(ShippedPrompts, EveryPlaceholderInAnExampleIsOneTheTextExplainsAndNoneIsAMadeUpEstimate) {
    // A reader copies an example as it stands: a value it must choose itself (an expected time)
    // is a placeholder there, and every placeholder is one the prose names in backticks.
    static const regex::Regex placeholder(R"(<[a-z][a-z -]*>)");
    for (const std::string_view role : state::CANONICAL_ROLES) {
        const std::string prompt = prompt_of(role);
        const std::string prose = prose_of(prompt);
        for (const Example& example : examples_of(prompt)) {
            const std::string where = std::string(role) + " line " + std::to_string(example.line);
            for (const regex::Match& match : placeholder.finditer(example.content)) {
                const bool named = std::ranges::any_of(code_spans(prose), [&](const std::string& span) {
                    return span.find(match.str(0)) != std::string::npos;
                });
                EXPECT_TRUE(named) << where << ": " << match.str(0);
            }
            const state::Directives directives = state::parse_done_directives(example.content);
            if (const std::string* expect = directives.find("expect")) {
                EXPECT_TRUE(placeholder.fullmatch(*expect)) << where << ": expect " << *expect;
            }
        }
    }
}

TEST(ShippedPrompts, EveryHandOffExampleNamesItsArtifactByThePlaceholderItsStepsFill) {
    // A reader told to copy an example and replace `<document>` copies a sample path it finds in
    // an example as it stands, and hands that file on.
    for (const std::string_view role : state::CANONICAL_ROLES) {
        const std::string prompt = prompt_of(role);
        const std::string completion = pyfmt::collapse_whitespace(section_of(prompt, "Completion"));
        EXPECT_THAT(completion, HasSubstr("Replace `<document>` with")) << role;
        for (const Example& example : examples_of(prompt)) {
            const std::string where = std::string(role) + " line " + std::to_string(example.line);
            if (example.file.ends_with(".done")) {
                EXPECT_EQ(state::parse_done_marker(example.content, *state::find_stage(role)).artifact, "<document>") << where;
            } else if (example.file.ends_with(".blocked")) {
                EXPECT_EQ(state::parse_blocked_marker(example.content, *state::find_stage(role)).artifact, "<document>") << where;
            }
        }
    }
}

TEST(ShippedPrompts, TheDispatchersSayWhenAMarkerCarriesASpendSizeAndHowToChooseIt) {
    // Without a `size:` in some marker a saver session's budget is never armed. The chief names
    // it in every marker, the conductor in the first dispatch of a run only.
    struct Case {
        std::string role;
        std::size_t with_size;  // how many of its ".done" examples carry the line
    };
    for (const Case& c : {Case{"chief", 2}, Case{"conductor", 1}}) {
        const std::string prompt = prompt_of(c.role);
        const std::string completion = pyfmt::collapse_whitespace(section_of(prompt, "Completion"));
        EXPECT_THAT(completion, HasSubstr("Replace `<size>` with")) << c.role;
        for (const char* word : {"`small`", "`medium`", "`large`", "`--saver`"}) EXPECT_THAT(completion, HasSubstr(word)) << c.role;
        std::size_t with_size = 0;
        for (const Example& example : examples_of(prompt)) {
            if (!example.file.ends_with(".done")) continue;
            const state::Directives directives = state::parse_done_directives(example.content);
            if (const std::string* size = directives.find("size")) {
                EXPECT_EQ(*size, "<size>") << c.role << " line " << example.line;
                ++with_size;
            }
        }
        EXPECT_EQ(with_size, c.with_size) << c.role;
    }
    // The usual case of the chief is the one that carries it.
    EXPECT_NE(state::parse_done_directives(examples_of(prompt_of("chief")).front().content).find("size"), nullptr);
}

TEST(ShippedPrompts, EveryRoleLearnsWhetherItMayAskTheUserAndWhatEachAnswerMeans) {
    for (const std::string_view role : state::CANONICAL_ROLES) {
        const std::string autonomous = pyfmt::collapse_whitespace(section_of(prompt_of(role), "Autonomous mode"));
        EXPECT_THAT(autonomous, HasSubstr("run `printenv ZEMBREL_THINK` with the shell tool")) << role;
        EXPECT_THAT(autonomous, HasSubstr("- `1` (the default")) << role;
        EXPECT_THAT(autonomous, HasSubstr("- `0` (the session was opened with `--manual`)")) << role;
    }
}

TEST(ShippedPrompts, EveryCommandTheStepsRunOnTheMarkerDirectoryOrForADeferralIsOneTheSettingsAllow) {
    // The steps promise no permission question; in the program's default mode a command that no
    // rule allows asks one, and nobody may be there to answer it.
    const nlohmann::ordered_json allow = agents::marker_access_permissions("/home/u/.zembrel/projects/app/s/i1")["allow"];
    const auto allowed = [&](const std::string& rule) { return std::find(allow.begin(), allow.end(), rule) != allow.end(); };
    static const regex::Regex removal(R"(`(rm -f [^`]+)`)");
    std::map<std::string, int> removals;
    for (const std::string_view role : state::CANONICAL_ROLES) {
        const std::string prompt = prompt_of(role);
        for (const regex::Match& match : removal.finditer(pyfmt::collapse_whitespace(prose_of(prompt)))) {
            EXPECT_TRUE(allowed("Bash(" + match.str(1) + ")")) << role << ": " << match.str(1);
            ++removals[std::string(role)];
        }
        for (const std::string& span : code_spans(prose_of(prompt))) {
            if (!span.starts_with("zembrel defer ")) continue;
            EXPECT_THAT(span, ::testing::StartsWith("zembrel defer --role " + std::string(role) + " ")) << role;
        }
    }
    EXPECT_EQ(removals, (std::map<std::string, int>{{"chief", 1}, {"conductor", 1}}));
    EXPECT_TRUE(allowed(std::string(agents::DEFER_COMMAND_RULE)));
    EXPECT_EQ(agents::DEFER_COMMAND_RULE, "Bash(zembrel defer --role:*)");
}

TEST(ShippedPrompts, ReportsAndReviewsOfAnotherRoundGetNamesOfTheirOwn) {
    // A re-review written over the review it re-checks loses the earlier findings and turns the
    // `Input:` chain into a loop: each round's report and review have their own names, and the
    // earlier review that counts is only the one the report names.
    const std::string implementer = pyfmt::collapse_whitespace(section_of(prompt_of("implementer"), "Completion"));
    EXPECT_THAT(implementer, HasSubstr("| `docs/reviews/<slug>-review.md` | `docs/reviews/<slug>-implementation-2.md` |"));
    EXPECT_THAT(implementer, HasSubstr("| `docs/reviews/<slug>-review-<n>.md` | `docs/reviews/<slug>-implementation-<n+1>.md` |"));
    const std::string reviewer = prompt_of("reviewer");
    const std::string completion = pyfmt::collapse_whitespace(section_of(reviewer, "Completion"));
    EXPECT_THAT(completion, HasSubstr("| `docs/reviews/<slug>-implementation.md` | `docs/reviews/<slug>-review.md` |"));
    EXPECT_THAT(completion, HasSubstr("| `docs/reviews/<slug>-implementation-<n>.md` | `docs/reviews/<slug>-review-<n>.md` |"));
    const std::string job = pyfmt::collapse_whitespace(section_of(reviewer, "Your job"));
    EXPECT_THAT(job, HasSubstr("Only a review the report names counts"));
    EXPECT_THAT(job, Not(HasSubstr("else look under")));
}

TEST(ShippedPrompts, TheCompletionSectionEndsATurnThatOnlyAnsweredANoteOrAQuestionWithoutAMarker) {
    // The shapes the messaging helpers type into a pane, as the prompts name them.
    const std::string note = messaging::frame_message("<role>", "");
    const std::string question = messaging::ask::ask_prompt("<id>", "<role>", "");
    const std::string note_shape = note.substr(0, note.find(']') + 1);
    const std::string question_shape = question.substr(0, question.find(']') + 1);
    ASSERT_EQ(note_shape, "[msg from <role>]");
    ASSERT_EQ(question_shape, "[ask <id> from <role>]");
    for (const std::string_view role : state::CANONICAL_ROLES) {
        // Where a reader looks before it writes a marker.
        const std::string completion = pyfmt::collapse_whitespace(section_of(prompt_of(role), "Completion"));
        ASSERT_FALSE(completion.empty()) << role;
        EXPECT_THAT(completion, HasSubstr("`" + note_shape + "`")) << role;
        EXPECT_THAT(completion, HasSubstr("`" + question_shape + "`")) << role;
        EXPECT_THAT(completion, HasSubstr("end your turn without a marker")) << role;
    }
    EXPECT_THAT(pyfmt::collapse_whitespace(section_of(prompt_of("chief"), "Completion")),
                HasSubstr("\"[run complete]\" or \"[hub]\" notice"));
}

TEST(ShippedPrompts, EachPromptTellsItsRoleWhereItsMarkerGoesAndHowToWriteIt) {
    for (const std::string_view role : state::CANONICAL_ROLES) {
        const std::string prompt = prompt_of(role);
        const std::string name(role);
        EXPECT_THAT(prompt, HasSubstr("# Role: " + name + "\n")) << role;
        EXPECT_THAT(prompt, HasSubstr("\n## Completion\n")) << role;
        EXPECT_THAT(prompt, HasSubstr("`printenv ZEMBREL_MARKER_DIR`")) << role;
        EXPECT_THAT(prompt, HasSubstr("**`$ZEMBREL_MARKER_DIR/" + name + ".done`**")) << role;
        for (const char* helper : {"zembrel-msg ", "zembrel-ask ", "zembrel-ask --reply <id>", "zembrel defer ",
                                   "zembrel defer-resolve", "zembrel memory --record"}) {
            EXPECT_THAT(prompt, HasSubstr(helper)) << role;
        }
        // The prompt's own role in every defer example.
        EXPECT_THAT(prompt, HasSubstr("zembrel defer --role " + name + " ")) << role;
        // A role that has no bounce target has no blocked marker to show; every other one does.
        const state::Stage* stage = state::find_stage(role);
        ASSERT_NE(stage, nullptr);
        const bool shows_blocked = prompt.find("$ZEMBREL_MARKER_DIR/" + name + ".blocked") != std::string::npos;
        EXPECT_EQ(shows_blocked, !stage->bounce_to.empty()) << role;
        if (!stage->bounce_to.empty()) {
            EXPECT_THAT(prompt, HasSubstr("`gap:`")) << role;
        }
        EXPECT_THAT(prompt, Not(HasSubstr("\r"))) << role;
    }
}

// A sandbox: rendering reads the model manifest, and the user's override of it lives in HOME.
class ShippedPromptsRendered : public testing::SandboxTest {};

TEST_F(ShippedPromptsRendered, TheDispatchersCarryTheTierBlockAndEveryTokenRenders) {
    for (const std::string_view role : state::CANONICAL_ROLES) {
        const std::string prompt = prompt_of(role);
        const bool dispatcher = std::ranges::find(state::DISPATCHER_ROLES, role) != state::DISPATCHER_ROLES.end();
        EXPECT_EQ(prompt.find("\n" + std::string(tiers::DISPATCH_TIER_BLOCK_TOKEN) + "\n") != std::string::npos, dispatcher)
            << role;
        const std::string rendered = tiers::render_prompt(prompt);
        EXPECT_THAT(rendered, Not(HasSubstr("{{"))) << role;
        if (dispatcher) {
            EXPECT_THAT(rendered, HasSubstr(std::string(tiers::DISPATCH_TIER_BLOCK))) << role;
        }
    }
}

// Every notice the hub's supervision types into the chief about a finished worker is one the
// chief's Hub-mode text describes (a shape in double quotes, `<name>` and "..." standing for any
// text), and it tells the chief not to dispatch that work again: a model that took the notice
// for a new task would start a second chain beside the first.
TEST_F(ShippedPromptsRendered, TheChiefIsToldWhatEachHubNoticeOfAFinishedWorkerMeans) {
    const std::string hub = pyfmt::collapse_whitespace(section_of(prompt_of("chief"), "Hub mode"));
    static const regex::Regex quoted("\"(\\[hub\\][^\"]*)\"");
    std::vector<regex::Regex> shapes;
    for (const regex::Match& match : quoted.finditer(hub)) {
        std::string pattern;
        const std::string shape = match.str(1);
        for (std::size_t at = 0; at < shape.size();) {
            if (shape[at] == '<' && shape.find('>', at) != std::string::npos) {
                pattern += ".*";
                at = shape.find('>', at) + 1;
            } else if (shape.compare(at, 3, "...") == 0) {
                pattern += ".*";
                at += 3;
            } else {
                if (std::string_view(".^$|()[]{}*+?\\").find(shape[at]) != std::string_view::npos) pattern += '\\';
                pattern += shape[at++];
            }
        }
        shapes.emplace_back(pattern);
    }
    ASSERT_GE(shapes.size(), 5u) << hub;
    const std::string root = (sandbox.root() / "project").string();
    const std::optional<std::string> instance = testing::INSTANCE;
    const std::string done = state::done_marker_path(root, "researcher", instance);
    const std::string blocked = state::blocked_marker_path(root, "planner", instance);
    std::filesystem::create_directories(std::filesystem::path(done).parent_path());
    files::atomic_write(done, "docs/research/greeting.md\n");
    files::atomic_write(blocked, "gap: specification\ndocs/planning/greeting-plan.md\n");
    std::vector<std::string> notices{backends::hub::finalize_digest(root, instance, "researcher"),
                                     backends::hub::finalize_digest(root, instance, "planner"),
                                     backends::hub::finalize_digest(root, instance, "principal")};
    EXPECT_EQ(notices[0], "[hub] researcher done: docs/research/greeting.md");
    EXPECT_THAT(notices[1], ::testing::StartsWith("[hub] planner blocked: "));
    EXPECT_THAT(notices[2], ::testing::StartsWith("[hub] principal stopped without handing off: "));
    for (const std::string& notice : notices) {
        EXPECT_TRUE(std::ranges::any_of(shapes, [&](const regex::Regex& shape) { return shape.fullmatch(notice).has_value(); }))
            << notice;
    }
    EXPECT_THAT(hub, HasSubstr("it is not a new task. Apart from a \"stopped without handing off\", never dispatch "
                               "that work again because of it"));
}

// What the conductor and the reviewer are told of their panes' clearing is what the hand-off does
// (a pane is cleared for a new topic, and on a revisit of the very same document): the reviewer's
// re-review comes under a new report's name, so its pane keeps its conversation; the conductor's
// first dispatch in a workspace without a run clears nothing. Each is told to go by its documents
// either way, and the conductor writes every item's brief before its pane may be cleared, and a
// brief of its own for a task typed into its pane: the literal reader of the end-to-end tests
// acts on these sentences.
TEST(ShippedPrompts, TheReviewerAndTheConductorAreToldWhenTheirPanesAreClearedAsTheHandOffDoesIt) {
    const std::string reviewer = pyfmt::collapse_whitespace(section_of(prompt_of("reviewer"), "Your job"));
    EXPECT_THAT(reviewer, Not(HasSubstr("after a FAIL your pane is cleared")));
    EXPECT_THAT(reviewer, HasSubstr("Your pane keeps its conversation from one review to the next (it is cleared only "
                                    "when a new task starts, or when the very same report reaches you a second time)"));
    EXPECT_THAT(reviewer, HasSubstr("Go by the report, not by memory"));
    const std::string conductor = pyfmt::collapse_whitespace(section_of(prompt_of("conductor"), "Your job"));
    EXPECT_THAT(conductor, Not(HasSubstr("cleared whenever a new item starts")));
    EXPECT_THAT(conductor, HasSubstr("Each of your dispatches clears your pane once your turn is over, except a dispatch "
                                     "while the workspace has had no run yet"));
    EXPECT_THAT(conductor, HasSubstr("go by your documents, not by memory"));
    EXPECT_THAT(conductor, HasSubstr("write the brief of every item at once, before the first dispatch"));
    EXPECT_THAT(conductor, HasSubstr("typed straight into your pane instead of handed to you in a brief, write it down "
                                     "first as the brief, `docs/planning/<slug>-brief.md`"));
    // The one the chief writes, so a chain reads the same whoever began it.
    EXPECT_THAT(pyfmt::collapse_whitespace(section_of(prompt_of("chief"), "Completion")),
                HasSubstr("Save your brief at `docs/planning/<slug>-brief.md`"));
}

// The text after a command file's front matter.
std::string body_of(const std::string& text) {
    const std::size_t end = text.find("\n---\n", 4);
    return text.starts_with("---\n") && end != std::string::npos ? text.substr(end + 5) : text;
}

TEST(ShippedCommands, EachRoleCommandReachesItsPromptWithTheTypedTextAndThePluginSaysTheSame) {
    const std::string manifest = asset("claude-plugin/.claude-plugin/plugin.json");
    EXPECT_THAT(manifest, HasSubstr("\"name\": \"zembrel\""));
    for (const std::string_view role : state::CANONICAL_ROLES) {
        const std::string name(role);
        const std::string command = asset("commands/" + name + ".md");
        EXPECT_THAT(command, HasSubstr("description: ")) << role;
        EXPECT_THAT(body_of(command), HasSubstr("`~/.ai/prompts/" + name + ".prompt.md`")) << role;
        EXPECT_THAT(body_of(command), HasSubstr("$ARGUMENTS")) << role;
        // A pane that reads no user commands gets the same text as a skill of the shipped plugin.
        const std::string skill = asset("claude-plugin/skills/" + name + "/SKILL.md");
        EXPECT_THAT(skill, HasSubstr("\nname: " + name + "\n")) << role;
        EXPECT_EQ(body_of(skill), body_of(command)) << role;
    }
}

}  // namespace
}  // namespace zembrel
