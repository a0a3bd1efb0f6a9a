// The literal reader: a stand-in model that does what the instructions it is given say, and
// nothing else. It knows no role; it knows a few general habits of a careful reader:
//
//   - its instructions are the request's system text and the conversation's messages; the part
//     that says how to finish is the section headed "## Completion";
//   - that section shows files to write as a bold file name in backticks followed by a fenced
//     block with the content; the first one is the usual case, and one whose name ends in
//     ".blocked" is the way to give work back;
//   - a placeholder `<name>` in a block is filled as the sentence "Replace `<name>` with ..."
//     says: with the value in backticks that ends that sentence, whose own `<slug>` is the
//     task's short name (the name of the first document the prompt names, without the suffix a
//     role gives its kind of document, "-brief", "-review-2", ...; else the prompt's first words).
//     A sentence that ends otherwise gives no value, and the line holding the placeholder is left
//     out. Where the section holds a naming table (rows "| `<theirs>` | `<yours>` |", `<slug>` a
//     name, `<n>` a number, `<n+1>` the next one), the row whose left cell a document of the
//     prompt matches names the document instead. A placeholder value that is a relative ".md"
//     path is a document it must write first (under the "Primary working directory" its
//     environment names), beginning with an "Input: <path>" line for each document the prompt
//     names;
//   - `$NAME` in a file name is an environment variable, which it learns by running
//     `printenv NAME` with the shell tool;
//   - it writes files with the Write tool, one tool use per request, then says "Done.";
//   - a prompt that opens as one the section says ends the turn "without a marker" (a paragraph
//     saying so names such openings in backticks or double quotes, `[msg from <role>]`, each
//     `<name>` one word) is answered "Noted." and nothing is written;
//   - a section that shows a run marker (an example, not a ".done", ".blocked" or
//     "run.complete", whose content is a "-run.md" path) leads runs: it reads the prompt's
//     document with the Read tool and follows the first "Input:" line of each document back until
//     it reaches a run document (or a document without inputs). There it keeps the items as the
//     instructions' template `- <item>: ...` shows them (a new item "small", its time the one the
//     instructions give "by default ... for a small item", "waiting"). Without a run document it starts one:
//     the run document (its input the prompt's document), the first item's brief (its input the
//     run document; every item's brief when the instructions say to "write the brief of every item"),
//     the run marker and the ".done" example that carries `size:`. A prompt that names no
//     document is a task typed into the pane: where the instructions say what to do with a task "typed
//     straight into your pane" and names a "-brief.md" document in backticks, it writes the task
//     there first (its `<slug>` the prompt's first words) and the run document names that. With
//     a run document, it marks the item whose brief lay on the chain "passed" and dispatches the
//     next "waiting" one with the first example (writing its brief unless every brief was
//     written at the start); when none is left it writes "run.complete" and runs the command
//     the instructions spell out in backticks to remove the run marker (`rm -f ...`), as written.
//
// What it does not read are the choices a model makes by judgement; the test makes them in the
// script's "literal" member:
//   {"block": [{"when": "<text of the system prompt>", "times": N}]}: the first N prompts answered
//     under a system prompt holding that text take the ".blocked" file;
//   {"route": [{"when": "<text of the system prompt>", "to": "<role>"}]}: prompts under such a
//     system prompt take the first example that carries "route: <role>" (a role that leads runs
//     dispatches its items so; the first dispatch keeps its `size:` example, the `route:` line
//     added first where the instructions say to add one);
//   {"items": ["<name>", ...]}: the items a new run is split into (default: one, "work").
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
