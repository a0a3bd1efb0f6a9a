/*
 * Checks how JSON stream events turn into short display text. Small helpers wrap content in
 * assistant or user envelopes, and the tests compare the output of render_stream_event, a single
 * string, and render_stream_event_rich, a tag with its text. An event with nothing to show is
 * expected to give nullopt, not an empty string. The cutting and preview functions are also tested
 * directly, since their limits are easier to see on short input.
 */
#include "zembrel/headless/render.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zembrel::headless {
namespace {

using Json = nlohmann::ordered_json;

Json assistant(Json content) { return Json{{"type", "assistant"}, {"message", {{"content", std::move(content)}}}}; }
// The name is a Json so that a case can pass null, and a missing input leaves the key out
// altogether. An unknown tool with no input key is expected to show {}.
Json tool_use(Json name, std::optional<Json> input) {
    Json block{{"type", "tool_use"}, {"name", std::move(name)}};
    if (input) block["input"] = *input;
    // Json::array is spelled out because a braced list holding one Json may be taken as a copy of
    // it, which would make the content an object instead of a list.
    return assistant(Json::array({block}));
}
Json user(Json content) { return Json{{"type", "user"}, {"message", {{"content", std::move(content)}}}}; }
Json tool_result(Json content) { return Json{{"type", "tool_result"}, {"content", std::move(content)}}; }

// A nullopt line means the event is skipped, which differs from a line with an empty text such as
// "[done] ".
struct Case {
    std::string name;
    Json event;
    std::optional<std::string> line;  // the single-line form
};

TEST(StreamRendering, RendersEachEventKindAsOneLine) {
    // The first block that yields text wins, so blank text falls through to the tool after it. A
    // path of 0 counts as absent while 12 is printed. In a tool result, the part 3 adds nothing
    // but {"text": "b"} counts without a type, so a and b give one more line.
    const std::vector<Case> cases{
        {"text", assistant(Json::parse(R"([{"type": "text", "text": "  Hello\nworld  "}])")), "Hello world"},
        {"blank text then tool", assistant(Json::parse(R"([{"type": "text", "text": "  "},
            {"type": "tool_use", "name": "Read", "input": {"file_path": "/a.md"}}])")), "[tool] Read: /a.md"},
        {"first of two texts", assistant(Json::parse(R"([{"type": "text", "text": "one"}, {"type": "text", "text": "two"}])")), "one"},
        {"other block only", assistant(Json::parse(R"([{"type": "thinking", "thinking": "x"}])")), std::nullopt},
        {"no name", tool_use(nullptr, Json{{"file_path", "/x"}}), "[tool] ?: {\"file_path\": \"/x\"}"},
        {"read without input", tool_use("Read", std::nullopt), "[tool] Read"},
        {"unknown tool without input", tool_use("Frob", std::nullopt), "[tool] Frob: {}"},
        {"grep without input", tool_use("Grep", std::nullopt), "[tool] Grep:  in ."},
        {"grep", tool_use("Grep", Json{{"pattern", "TODO"}, {"path", "src"}}), "[tool] Grep: TODO in src"},
        {"bash empty description", tool_use("Bash", Json{{"description", ""}, {"command", "ls -l"}}), "[tool] Bash: ls -l"},
        {"bash description", tool_use("Bash", Json{{"description", "List"}, {"command", "ls"}}), "[tool] Bash: List"},
        {"bash neither", tool_use("Bash", Json{{"timeout", 5}}), "[tool] Bash"},
        {"todo", tool_use("TodoWrite", "whatever"), "[tool] TodoWrite: update todos"},
        {"string input", tool_use("Read", "/p"), "[tool] Read: \"/p\""},
        {"number path", tool_use("Write", Json{{"file_path", 12}}), "[tool] Write: 12"},
        {"zero path", tool_use("Write", Json{{"file_path", 0}}), "[tool] Write"},
        {"unknown tool ascii json", tool_use("Ask", Json{{"q", "\u00fc"}, {"n", 1.0}}), "[tool] Ask: {\"q\": \"\\u00fc\", \"n\": 1.0}"},
        {"tool result parts", user(Json::array({tool_result(Json::parse(R"([{"type": "text", "text": "a"}, 3, {"text": "b"}])"))})),
         "[result] a  (+1 more line)"},
        {"empty result then next", user(Json::array({tool_result(""), tool_result("x\n\ny\nz")})), "[result] x  (+2 more lines)"},
        {"only empty result", user(Json::array({tool_result("  ")})), std::nullopt},
        {"user plain string", user("hello"), std::nullopt},
        {"result", Json{{"type", "result"}, {"result", "All done"}}, "[done] All done"},
        {"result without text", Json{{"type", "result"}}, "[done] "},
        {"system", Json{{"type", "system"}, {"subtype", "init"}}, std::nullopt},
        {"no type", Json{{"result", "x"}}, std::nullopt},
        {"assistant message not object", Json{{"type", "assistant"}, {"message", "x"}}, std::nullopt},
    };
    // The case name is streamed so that a failure in the loop shows which row broke.
    for (const Case& c : cases) EXPECT_EQ(render_stream_event(c.event), c.line) << c.name;
    EXPECT_EQ(render_stream_event_rich(Json{{"type", "result"}}), (Rendering{"done", ""}));
    EXPECT_EQ(render_stream_event_rich(tool_use("Glob", Json{{"pattern", "*.md"}})), (Rendering{"tool", "Glob: *.md"}));
}

// The limit counts characters, not UTF-8 bytes, and the ellipsis comes on top of it: 11 letters
// cut at 10 give 10 letters plus the ellipsis.
TEST(StreamRendering, CutsAtTheLengthInCharactersWithAnEllipsis) {
    EXPECT_EQ(_truncate(std::string(10, 'a'), 10), std::string(10, 'a'));
    EXPECT_EQ(_truncate(std::string(11, 'a'), 10), std::string(10, 'a') + "\u2026");
    EXPECT_EQ(_truncate("\u00fc\u00fc\u00fc", 2), "\u00fc\u00fc\u2026");
    EXPECT_EQ(_truncate("a\nb", 10), "a b");
    EXPECT_EQ(_truncate(" \t\n ", 10), "");
    // Only the newline becomes a space; the carriage return stays.
    EXPECT_EQ(_truncate("a\r\nb", 10), "a\r b");
    // The cut keeps the first 4 characters, including the space, as trimming is not repeated after
    // it.
    EXPECT_EQ(_truncate("abc def", 4), "abc \u2026");
    // Blank lines are not counted: three lines have text, the first is shown, so 2 remain.
    EXPECT_EQ(_preview_multiline("one\n\n two\n\nthree\n", 100), "one  (+2 more lines)");
    EXPECT_EQ(_preview_multiline("one\ntwo", 100), "one  (+1 more line)");
    EXPECT_EQ(_preview_multiline("one", 100), "one");
    EXPECT_EQ(_preview_multiline("\n  \n", 100), "");
    // 400 characters exceed both limits, 200 for the rich form and 300 for the single line.
    const Json long_text = assistant(Json::array({Json{{"type", "text"}, {"text", std::string(400, 'x')}}}));
    EXPECT_EQ(render_stream_event_rich(long_text)->text, std::string(200, 'x') + "\u2026");
    EXPECT_EQ(*render_stream_event(long_text), std::string(300, 'x') + "\u2026");
}

TEST(StreamRendering, ReadsAStreamAsTheAgentProgramPrintsIt) {
    // The events of one print-mode turn of the agent program (init, assistant, result).
    const std::vector<std::string> lines{
        R"({"type":"system","subtype":"init","cwd":"/p","session_id":"5f0c","tools":["Bash","Read"],"model":"claude-sonnet-4-5","permissionMode":"default","apiKeySource":"ANTHROPIC_API_KEY"})",
        R"({"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Hi! How can I help?"}],"stop_reason":null,"usage":{"input_tokens":4,"output_tokens":9}},"parent_tool_use_id":null,"session_id":"5f0c"})",
        R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1200,"num_turns":1,"result":"Hi! How can I help?","session_id":"5f0c","total_cost_usd":0.001,"usage":{"input_tokens":4,"output_tokens":9}})",
    };
    // Skipped events keep their slot as nullopt, so the comparison also checks which event gave
    // which line.
    std::vector<std::optional<std::string>> rendered;
    for (const std::string& line : lines) rendered.push_back(render_stream_event(Json::parse(line)));
    EXPECT_EQ(rendered, (std::vector<std::optional<std::string>>{std::nullopt, "Hi! How can I help?", "[done] Hi! How can I help?"}));
}

}  // namespace
}  // namespace zembrel::headless
