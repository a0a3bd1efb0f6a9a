// The literal reader: a stand-in model that does what the instructions it is given say, and
// nothing else. It knows no tool and no role; it knows a few general habits of a careful reader:
//
//   - its instructions are the request's system text and the conversation's messages; the part
//     that says how to finish is the section headed "## Completion";
//   - that section shows files to write as a bold file name in backticks followed by a fenced
//     block with the content; the first one is the usual case, and one whose name ends in
//     ".blocked" is the way to give work back;
//   - a placeholder `<name>` in a block is filled as the sentence "Replace `<name>` with ..."
//     says: with the last value in backticks before that sentence's end, whose own `<slug>` is a
//     short name it makes from the prompt; a placeholder value that is a relative ".md" path is a
//     document it must write first (under the "Primary working directory" its environment names);
//   - `$NAME` in a file name is an environment variable, which it learns by running
//     `printenv NAME` with the shell tool;
//   - it writes files with the Write tool, one tool use per request, then says "Done.";
//   - a prompt that opens as one the section says ends the turn "without a marker" (a paragraph
//     saying so names such openings in backticks or double quotes, `[msg from <role>]`, each
//     `<name>` one word) is answered "Noted." and nothing is written.
//
// Whether it gives work back is the one choice it does not read: the test decides it with the
// script's {"literal": {"block": [{"when": "<text of the system prompt>", "times": N}]}}: the first
// N prompts answered under a system prompt holding that text take the ".blocked" file.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace model_api::literal {

struct Step {
    bool tool = false;
    nlohmann::json tool_use;  // {"name", "input"} when `tool`
    std::string text;         // the answer's text otherwise
};

// The answer to one request that offers tools, under `settings` (the script's "literal" member);
// none when the conversation holds no prompt or its instructions have no Completion section.
std::optional<Step> answer(const nlohmann::json& request, const nlohmann::json& settings);

}  // namespace model_api::literal
