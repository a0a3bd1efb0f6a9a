#include "literal.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <regex>
#include <vector>

namespace model_api::literal {

namespace {

using Json = nlohmann::json;

// One file the Completion section shows.
struct Example {
    std::string path;     // as written, e.g. "$ZEMBREL_MARKER_DIR/x.done"
    std::string content;  // the block's lines, each ending in a line feed
};

std::vector<std::string> text_blocks(const Json& content) {
    std::vector<std::string> texts;
    if (content.is_string()) texts.push_back(content.get<std::string>());
    if (!content.is_array()) return texts;
    for (const Json& block : content) {
        if (block.is_object() && block.value("type", "") == "text" && block.contains("text") && block["text"].is_string()) {
            texts.push_back(block["text"].get<std::string>());
        }
    }
    return texts;
}

bool has_tool_result(const Json& message) {
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return false;
    for (const Json& block : *content) {
        if (block.is_object() && block.value("type", "") == "tool_result") return true;
    }
    return false;
}

// The text of each tool result in `message`.
std::vector<std::string> tool_results(const Json& message) {
    std::vector<std::string> results;
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return results;
    for (const Json& block : *content) {
        if (!block.is_object() || block.value("type", "") != "tool_result") continue;
        std::string text;
        for (const std::string& part : text_blocks(block.value("content", Json()))) text += part;
        results.push_back(text);
    }
    return results;
}

std::string trim(const std::string& text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(start, end - start);
}

// The section headed "## Completion" in `text`, up to the next heading of that level.
std::optional<std::string> completion_section(const std::string& text) {
    const std::string head = "## Completion\n";
    std::size_t at = text.rfind("\n" + head);
    if (at == std::string::npos) {
        if (!text.starts_with(head)) return std::nullopt;
        at = 0;
    } else {
        ++at;
    }
    const std::size_t end = text.find("\n## ", at + head.size());
    return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

std::vector<Example> examples_in(const std::string& section) {
    static const std::regex head(R"(^\*\*`([^`]+)`\*\*$)");
    std::vector<Example> examples;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= section.size()) {
        const std::size_t end = section.find('\n', start);
        lines.push_back(section.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch match;
        if (!std::regex_match(lines[i], match, head) || !lines[i + 1].starts_with("```")) continue;
        Example example{.path = match.str(1), .content = ""};
        std::size_t at = i + 2;
        for (; at < lines.size() && !lines[at].starts_with("```"); ++at) example.content += lines[at] + "\n";
        examples.push_back(std::move(example));
        i = at;
    }
    return examples;
}

// A short lower-case name for the work: the name of the first document the prompt names, else
// its first words. A careful reader keeps the task's name along the chain, so the name a role
// gave its own kind of document ("-brief", "-plan", "-review-2", ...) is not part of it.
std::string slug_of(const std::string& prompt) {
    static const std::regex document(R"(([A-Za-z0-9_\-]+)\.md\b)");
    static const std::regex kind(R"(-(brief|plan|run|analysis|implementation|review)(-[0-9]+)?$)");
    std::smatch match;
    std::string slug;
    if (std::regex_search(prompt, match, document)) {
        slug = std::regex_replace(match.str(1), kind, "");
    } else {
        int words = 0;
        bool in_word = false;
        for (const char c : prompt) {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                if (!in_word && !slug.empty()) slug += '-';
                if (!in_word && ++words > 4) break;
                slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                in_word = true;
            } else {
                in_word = false;
            }
        }
        while (!slug.empty() && slug.back() == '-') slug.pop_back();
    }
    if (slug.size() > 100) slug.resize(100);
    return slug.empty() ? "work" : slug;
}

// The relative ".md" paths `text` names, in order, each once.
std::vector<std::string> documents_named(const std::string& text) {
    static const std::regex path(R"((?:^|[\s`"'(])((?:[A-Za-z0-9_.\-]+/)+[A-Za-z0-9_.\-]+\.md)\b)");
    std::vector<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), path), end; it != end; ++it) {
        const std::string name = it->str(1);
        if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
    }
    return found;
}

// The paths of the "Input: <path>" lines of a document's text (as the Read tool shows it, each
// line after its number).
std::vector<std::string> inputs_of(const std::string& text) {
    static const std::regex input(R"(Input: ([^\s`]+\.md))");
    std::vector<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), input), end; it != end; ++it) found.push_back(it->str(1));
    return found;
}

// Whether the section says that `prompt` ends the turn without a marker: a paragraph that says
// "without a marker" names the prompts it means by their opening, in backticks or double quotes
// ("[run complete]", `[msg from <role>]`), where each `<name>` stands for one word.
bool ends_without_marker(const std::string& section, const std::string& prompt) {
    static const std::regex shape(R"([`"](\[[^`"\n]*\])[`"])");
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    static const std::regex name(R"(<[a-z][a-z -]*>)");
    std::size_t start = 0;
    while (start < section.size()) {
        std::size_t end = section.find("\n\n", start);
        if (end == std::string::npos) end = section.size();
        std::string paragraph = section.substr(start, end - start);
        std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
        start = end + 2;
        if (paragraph.find("without a marker") == std::string::npos) continue;
        for (std::sregex_iterator it(paragraph.begin(), paragraph.end(), shape), done; it != done; ++it) {
            const std::string escaped = std::regex_replace(it->str(1), special, R"(\$&)");
            const std::regex opening(std::regex_replace(escaped, name, R"(\S+)"));
            if (std::regex_search(prompt, opening, std::regex_constants::match_continuous)) return true;
        }
    }
    return false;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// What "Replace `<name>` with ..." says `<name>` stands for: the value in backticks that ends that
// sentence, its `<slug>` filled; none when the sentence ends otherwise (a value to judge, or a
// line to leave out).
std::optional<std::string> placeholder_value(const std::string& section, const std::string& name, const std::string& slug) {
    const std::size_t at = section.find("Replace `<" + name + ">` with");
    if (at == std::string::npos) return std::nullopt;
    std::size_t end = at;
    bool quoted = false;
    for (; end < section.size(); ++end) {
        if (section[end] == '`') quoted = !quoted;
        if (!quoted && section[end] == '.' && (end + 1 == section.size() || std::isspace(static_cast<unsigned char>(section[end + 1])))) break;
    }
    if (end == section.size() || end == 0 || section[end - 1] != '`') return std::nullopt;
    const std::size_t open = section.rfind('`', end - 2);
    if (open == std::string::npos || open <= at) return std::nullopt;
    return replace_all(section.substr(open + 1, end - 2 - open), "<slug>", slug);
}

// A pattern of a naming table's cell (`<slug>`: a hyphenated lower-case name, `<n>`: a number) as
// a regular expression with those two as groups, in order of appearance.
std::regex cell_pattern(const std::string& cell, std::vector<std::string>& names) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    static const std::regex name(R"(<(slug|n)>)");
    std::string pattern;
    std::size_t last = 0;
    for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it) {
        pattern += std::regex_replace(cell.substr(last, static_cast<std::size_t>(it->position(0)) - last), special, R"(\$&)");
        pattern += it->str(1) == "slug" ? "([a-z0-9]+(?:-[a-z0-9]+)*?)" : "([0-9]+)";
        names.push_back(it->str(1));
        last = static_cast<std::size_t>(it->position(0) + it->length(0));
    }
    pattern += std::regex_replace(cell.substr(last), special, R"(\$&)");
    return std::regex(pattern);
}

// What a naming table of the section (rows "| `<given>` | `<yours>` |") makes of the documents the
// prompt names: the right cell of the first row whose left cell a document matches, its `<slug>`,
// `<n>` and `<n+1>` filled from the match.
std::optional<std::string> table_value(const std::string& section, const std::vector<std::string>& given) {
    static const std::regex row(R"(^\s*\| `([^`]+)` \| `([^`]+)` \|\s*$)");
    std::size_t start = 0;
    while (start < section.size()) {
        std::size_t end = section.find('\n', start);
        if (end == std::string::npos) end = section.size();
        const std::string line = section.substr(start, end - start);
        start = end + 1;
        std::smatch cells;
        if (!std::regex_match(line, cells, row)) continue;
        std::vector<std::string> names;
        const std::regex left = cell_pattern(cells.str(1), names);
        for (const std::string& document : given) {
            std::smatch match;
            if (!std::regex_match(document, match, left)) continue;
            std::string value = cells.str(2);
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == "n") value = replace_all(value, "<n+1>", std::to_string(std::stoi(match.str(i + 1)) + 1));
                value = replace_all(value, "<" + names[i] + ">", match.str(i + 1));
            }
            return value;
        }
    }
    return std::nullopt;
}

std::mutex decisions_mutex;
std::map<std::string, bool> decisions;     // prompt identity -> gives work back
std::map<std::string, int> blocks_given;   // "when" text -> prompts that gave work back

// Whether the prompt is answered with the ".blocked" file; the same prompt always gets the same
// answer (the program retries requests).
bool gives_back(const Json& settings, const std::string& system, const std::string& prompt) {
    const std::lock_guard lock(decisions_mutex);
    const std::string key = system + '\x1f' + prompt;
    if (const auto known = decisions.find(key); known != decisions.end()) return known->second;
    bool back = false;
    for (const Json& rule : settings.value("block", Json::array())) {
        const std::string when = rule.value("when", "");
        if (when.empty() || system.find(when) == std::string::npos) continue;
        if (blocks_given[when] < rule.value("times", 0)) {
            ++blocks_given[when];
            back = true;
        }
        break;
    }
    decisions[key] = back;
    return back;
}

Step tool(const std::string& name, Json input) { return {.tool = true, .tool_use = {{"name", name}, {"input", std::move(input)}}, .text = ""}; }

// The role the script sends this prompt's work to, when it decides that: {"route": [{"when":
// "<system text>", "to": "<role>"}]}.
std::optional<std::string> routed_to(const Json& settings, const std::string& system) {
    for (const Json& rule : settings.value("route", Json::array())) {
        const std::string when = rule.value("when", "");
        if (!when.empty() && system.find(when) != std::string::npos) return rule.value("to", "");
    }
    return std::nullopt;
}

bool has_line(const std::string& content, const std::string& line) {
    return content == line + "\n" || content.starts_with(line + "\n") || content.find("\n" + line + "\n") != std::string::npos;
}

// `content` without its lines that hold one of `names` as a placeholder.
std::string without_lines_of(const std::string& content, const std::vector<std::string>& names) {
    std::string kept;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        end = end == std::string::npos ? content.size() : end + 1;
        const std::string line = content.substr(start, end - start);
        start = end;
        if (std::none_of(names.begin(), names.end(), [&](const std::string& name) { return line.find("<" + name + ">") != std::string::npos; })) {
            kept += line;
        }
    }
    return kept;
}

// Everything one turn does, step by step; the reader is asked for one step per request and works
// out the whole turn again from what it was told and the results it got so far.
struct Turn {
    std::string workdir;
    std::string prompt;
    std::vector<std::string> results;
    std::vector<std::string> variables;  // learnt with printenv, in order
    std::map<std::string, std::string> values;  // of the variables, once learnt
    std::vector<Step> steps;
    std::size_t taken = 0;  // results consumed so far

    std::string absolute(const std::string& relative) const { return workdir + "/" + relative; }

    // A document of its own: one "Input:" line for each document it was given, then its name.
    void write_document(const std::string& path, const std::vector<std::string>& inputs, const std::string& body) {
        std::string content;
        for (const std::string& input : inputs) content += "Input: " + input + "\n";
        if (!content.empty()) content += "\n";
        content += body;
        steps.push_back(tool("Write", {{"file_path", absolute(path)}, {"content", content}}));
    }

    // Learns `$NAME` of `path` with printenv (once per turn), then `path` with the value.
    bool resolve(std::string& path) {
        static const std::regex variable(R"(\$([A-Z_][A-Z0-9_]*))");
        std::smatch match;
        while (std::regex_search(path, match, variable)) {
            const std::string name = match.str(1);
            if (!values.contains(name)) {
                if (std::find(variables.begin(), variables.end(), name) == variables.end()) variables.push_back(name);
                const std::size_t at = steps.size();
                if (at < results.size()) {
                    values[name] = trim(results[at]);
                    steps.push_back(tool("Bash", {{"command", "printenv " + name}, {"description", "Print " + name}}));
                } else {
                    steps.push_back(tool("Bash", {{"command", "printenv " + name}, {"description", "Print " + name}}));
                    return false;
                }
            }
            path = replace_all(path, "$" + name, values[name]);
        }
        return true;
    }

    // Writes `content` to the example's file, its variables learnt first. False while a printenv
    // is still out.
    bool write_marker(std::string path, const std::string& content) {
        if (!resolve(path)) return false;
        steps.push_back(tool("Write", {{"file_path", path}, {"content", content}}));
        return true;
    }

    // The step to take now: the first one the results do not cover yet.
    Step next() const {
        if (results.size() < steps.size()) return steps[results.size()];
        return Step{.tool = false, .tool_use = {}, .text = "Done."};
    }
};

// A role that leads runs (its section shows a run marker: an example, neither a ".done" nor a
// ".blocked" nor "run.complete", whose content is the path of a "-run.md" document).
const Example* run_marker_of(const std::vector<Example>& examples) {
    for (const Example& example : examples) {
        if (example.path.ends_with(".done") || example.path.ends_with(".blocked") || example.path.ends_with("run.complete")) continue;
        if (trim(example.content).ends_with("-run.md")) return &example;
    }
    return nullptr;
}

// One item line of a run document, as the instructions' template in backticks ("- <item>: <brief> size
// <size> expect <time> <state>") shows it.
struct Item {
    std::map<std::string, std::string> fields;
};

std::optional<std::string> item_template(const std::string& told) {
    static const std::regex span(R"(`(- <item>:[^`]*)`)");
    std::smatch match;
    if (!std::regex_search(told, match, span)) return std::nullopt;
    return match.str(1);
}

std::string item_line(const std::string& pattern, const Item& item) {
    std::string line = pattern;
    for (const auto& [name, value] : item.fields) line = replace_all(line, "<" + name + ">", value);
    return line;
}

std::vector<Item> items_of(const std::string& pattern, const std::string& text) {
    static const std::regex field(R"(<([a-z]+)>)");
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::vector<std::string> names;
    std::string expression;
    std::size_t last = 0;
    for (std::sregex_iterator it(pattern.begin(), pattern.end(), field), end; it != end; ++it) {
        expression += std::regex_replace(pattern.substr(last, static_cast<std::size_t>(it->position(0)) - last), special, R"(\$&)");
        expression += "(\\S+)";
        names.push_back(it->str(1));
        last = static_cast<std::size_t>(it->position(0) + it->length(0));
    }
    expression += std::regex_replace(pattern.substr(last), special, R"(\$&)");
    const std::regex line(expression);
    std::vector<Item> items;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        Item item;
        for (std::size_t i = 0; i < names.size(); ++i) item.fields[names[i]] = (*it)[i + 1].str();
        items.push_back(std::move(item));
    }
    return items;
}

// The conductor's turn: find the run document back along the `Input:` chain of the prompt's
// document (reading each document), then start the run, dispatch its next item, or end it.
Step lead_the_run(Turn& turn, const std::string& section, const std::string& system, const std::string& told,
                  const std::vector<Example>& examples, const Example& run_marker, const Json& settings) {
    // The chain, one Read per document, until a run document, a document without inputs, or one
    // seen before.
    std::vector<std::string> chain;
    std::optional<std::string> run_document;
    std::string run_text;
    const std::vector<std::string> given = documents_named(turn.prompt);
    if (!given.empty()) chain.push_back(given.front());
    for (std::size_t i = 0; i < chain.size() && i < 20; ++i) {
        turn.steps.push_back(tool("Read", {{"file_path", turn.absolute(chain[i])}}));
        if (turn.results.size() <= i) return turn.next();
        if (chain[i].ends_with("-run.md")) {
            run_document = chain[i];
            run_text = turn.results[i];
            break;
        }
        for (const std::string& input : inputs_of(turn.results[i])) {
            if (std::find(chain.begin(), chain.end(), input) == chain.end()) {
                chain.push_back(input);
                break;
            }
        }
    }

    const std::optional<std::string> pattern = item_template(told);
    const std::optional<std::string> brief_value = placeholder_value(section, "document", "<slug>");
    if (!pattern || !brief_value) return Step{.tool = false, .tool_use = {}, .text = "I cannot tell how to keep the run."};
    static const std::regex small_time(R"(by\s+default\s+`([0-9]+[mhd])`\s+for\s+a\s+small\s+item)");
    std::smatch time_match;
    const std::string small = std::regex_search(told, time_match, small_time) ? time_match.str(1) : "";

    // A task typed into the pane, not handed over in a document: written down first where the
    // instructions say, as the start of the run's chain.
    std::optional<std::string> typed_brief;
    static const std::regex typed_task(R"(typed\s+straight\s+into\s+your\s+pane[^`]*`([^`]+-brief\.md)`)");
    std::smatch typed_match;
    if (given.empty() && !run_document && std::regex_search(told, typed_match, typed_task)) {
        typed_brief = replace_all(typed_match.str(1), "<slug>", slug_of(turn.prompt));
        turn.write_document(*typed_brief, {}, "# " + slug_of(turn.prompt) + "\n\nThe task as given: " + turn.prompt + "\n");
    }
    // Where the instructions say to write every item's brief when the task is split, they are all
    // written in the turn that starts the run; otherwise each one as its item is dispatched.
    static const std::regex every_brief(R"(write\s+the\s+brief\s+of\s+every\s+item)");
    const bool briefs_first = std::regex_search(told, every_brief);

    std::vector<Item> items;
    std::string slug;
    if (run_document) {
        slug = run_document->substr(run_document->rfind('/') + 1);
        slug.resize(slug.size() - std::string("-run.md").size());
        items = items_of(*pattern, run_text);
        for (Item& item : items) {
            if (std::find(chain.begin(), chain.end(), item.fields["brief"]) != chain.end()) item.fields["state"] = "passed";
        }
    } else {
        slug = given.empty() ? slug_of(turn.prompt) : slug_of(given.front());
        std::vector<std::string> names;
        for (const Json& name : settings.value("items", Json::array())) names.push_back(name.get<std::string>());
        if (names.empty()) names.push_back("work");
        for (const std::string& name : names) {
            Item item;
            item.fields = {{"item", name},
                           {"brief", replace_all(replace_all(*brief_value, "<slug>", slug), "<item>", name)},
                           {"size", "small"},
                           {"time", small},
                           {"state", "waiting"}};
            items.push_back(std::move(item));
        }
    }
    const std::string run_path = replace_all(trim(run_marker.content), "<slug>", slug);
    Item* next = nullptr;
    for (Item& item : items) {
        if (item.fields["state"] == "waiting") {
            next = &item;
            break;
        }
    }
    if (next != nullptr) next->fields["state"] = "dispatched";

    // The run document keeps its own inputs (the chief's brief); a new one names the prompt's.
    std::string body = "# " + slug + " run\n\n";
    for (const Item& item : items) body += item_line(*pattern, item) + "\n";
    std::vector<std::string> inputs = run_document ? inputs_of(run_text) : std::vector<std::string>{};
    if (!run_document && !given.empty()) inputs.push_back(given.front());
    if (typed_brief) inputs.push_back(*typed_brief);
    turn.write_document(run_path, inputs, body);
    const auto write_brief = [&](Item& item) {
        turn.write_document(item.fields["brief"], {run_path}, "# " + item.fields["item"] + "\n\nItem of " + run_path + "\n");
    };
    if (briefs_first && !run_document) {
        for (Item& item : items) write_brief(item);
    }

    if (next != nullptr) {
        if (!briefs_first) write_brief(*next);
        // The first dispatch of a run also writes the run marker and carries the example that
        // holds a `size:` line; a later one is the usual case, or the example that carries the
        // route the test chose. Where the chosen example lacks that route, the `route:` line
        // goes first, as the instructions say to add it.
        const std::optional<std::string> to = routed_to(settings, system);
        const Example* marker = &examples.front();
        if (to) {
            for (const Example& example : examples) {
                if (example.path.ends_with(".done") && has_line(example.content, "route: " + *to)) {
                    marker = &example;
                    break;
                }
            }
        }
        if (!run_document) {
            if (!turn.write_marker(run_marker.path, run_path + "\n")) return turn.next();
            for (const Example& example : examples) {
                if (example.path.ends_with(".done") && has_line(example.content, "size: <size>")) {
                    marker = &example;
                    break;
                }
            }
        }
        std::string content = marker->content;
        if (to && !has_line(content, "route: " + *to) && section.find("add a `route:` line first") != std::string::npos) {
            content = "route: " + *to + "\n" + content;
        }
        std::vector<std::string> unknown;
        content = replace_all(content, "<document>", next->fields["brief"]);
        if (next->fields["time"].empty()) unknown.push_back("time");
        content = replace_all(content, "<time>", next->fields["time"]);
        if (const std::optional<std::string> size = placeholder_value(section, "size", slug)) {
            content = replace_all(content, "<size>", *size);
        } else {
            unknown.push_back("size");
        }
        if (!turn.write_marker(marker->path, without_lines_of(content, unknown))) return turn.next();
        return turn.next();
    }

    // Every item passed: the run-complete marker, then the command that removes the run marker,
    // as the instructions spell it out.
    for (const Example& example : examples) {
        if (!example.path.ends_with("run.complete")) continue;
        if (!turn.write_marker(example.path, replace_all(example.content, "<slug>", slug))) return turn.next();
        break;
    }
    static const std::regex removal(R"re(`(rm -f "?\$[A-Z_]+/([A-Za-z.\-]+)"?)`)re");
    const std::string run_marker_name = run_marker.path.substr(run_marker.path.rfind('/') + 1);
    for (std::sregex_iterator it(section.begin(), section.end(), removal), end; it != end; ++it) {
        if (it->str(2) != run_marker_name) continue;
        turn.steps.push_back(tool("Bash", {{"command", it->str(1)}, {"description", "Remove the run marker"}}));
        break;
    }
    return turn.next();
}

}  // namespace

std::optional<Step> answer(const Json& request, const Json& settings) {
    const Json messages = request.value("messages", Json::array());
    if (!messages.is_array()) return std::nullopt;
    std::optional<std::size_t> prompt_at;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].is_object() && messages[i].value("role", "") == "user" && !has_tool_result(messages[i])) prompt_at = i;
    }
    if (!prompt_at) return std::nullopt;
    const std::vector<std::string> prompt_blocks = text_blocks(messages[*prompt_at].value("content", Json()));
    if (prompt_blocks.empty()) return std::nullopt;
    const std::string prompt = prompt_blocks.back();

    // Everything it was told: the system text, then every message's text up to the prompt.
    std::string system;
    for (const std::string& text : text_blocks(request.value("system", Json()))) system += text + "\n";
    std::string told = system;
    for (std::size_t i = 0; i <= *prompt_at; ++i) {
        for (const std::string& text : text_blocks(messages[i].value("content", Json()))) told += text + "\n";
    }
    Turn turn;
    turn.prompt = prompt;
    for (std::size_t i = *prompt_at + 1; i < messages.size(); ++i) {
        for (std::string& result : tool_results(messages[i])) turn.results.push_back(std::move(result));
    }
    static const std::regex workdir_line(R"(Primary working directory: (\S+))");
    std::smatch workdir;
    turn.workdir = std::regex_search(told, workdir, workdir_line) ? workdir.str(1) : ".";

    const std::optional<std::string> section = completion_section(told);
    if (!section) return std::nullopt;
    if (ends_without_marker(*section, trim(prompt))) return Step{.tool = false, .tool_use = {}, .text = "Noted."};
    const std::vector<Example> examples = examples_in(*section);
    if (examples.empty()) return std::nullopt;
    if (const Example* run_marker = run_marker_of(examples)) return lead_the_run(turn, *section, system, told, examples, *run_marker, settings);

    const Example* chosen = &examples.front();
    const bool back = gives_back(settings, system, prompt);
    if (back) {
        for (const Example& example : examples) {
            if (example.path.ends_with(".blocked")) {
                chosen = &example;
                break;
            }
        }
    } else if (const std::optional<std::string> to = routed_to(settings, system)) {
        for (const Example& example : examples) {
            if (has_line(example.content, "route: " + *to)) {
                chosen = &example;
                break;
            }
        }
    }

    const std::string slug = slug_of(prompt);
    const std::vector<std::string> given = documents_named(prompt);
    // The placeholders of a file, and the documents they name: a naming table of the section
    // decides a document's name where one fits the prompt's documents; a placeholder the text
    // gives no value for leaves its line out.
    std::vector<std::string> documents;
    const auto filled = [&](const Example& example) {
        std::string content = example.content;
        std::vector<std::string> unknown;
        static const std::regex placeholder(R"(<([a-z][a-z0-9 \-]*)>)");
        for (std::sregex_iterator it(example.content.begin(), example.content.end(), placeholder), end; it != end; ++it) {
            const std::string name = it->str(1);
            std::optional<std::string> value = name == "slug" ? slug : placeholder_value(*section, name, slug);
            if (value && value->ends_with(".md")) {
                if (const std::optional<std::string> named = table_value(*section, given)) value = named;
            }
            if (!value) {
                unknown.push_back(name);
                continue;
            }
            content = replace_all(content, "<" + name + ">", *value);
            if (value->ends_with(".md") && value->find('/') != std::string::npos && !value->starts_with("/") &&
                std::find(documents.begin(), documents.end(), *value) == documents.end()) {
                documents.push_back(*value);
            }
        }
        return without_lines_of(content, unknown);
    };
    std::string content = filled(*chosen);
    for (const std::string& document : documents) {
        turn.write_document(document, given, "# " + slug + "\n\nWritten for: " + prompt + "\n");
    }

    // "look whether the file `$DIR/<name>` exists": it lists the directory, and when the file is
    // there takes the first example after the text "With a `<name>` file".
    static const std::regex look(R"(look\s+whether\s+the\s+file\s+`(\$[A-Z_]+)/([^`]+)`\s+exists)");
    std::smatch looked;
    if (!back && std::regex_search(*section, looked, look)) {
        std::string directory = looked.str(1);
        const std::string name = looked.str(2);
        if (!turn.resolve(directory)) return turn.next();
        const std::size_t at = turn.steps.size();
        turn.steps.push_back(tool("Bash", {{"command", "ls " + directory}, {"description", "List " + directory}}));
        if (turn.results.size() <= at) return turn.next();
        bool there = false;
        for (const std::string& line : [&] {
                 std::vector<std::string> lines;
                 std::size_t start = 0;
                 const std::string& listing = turn.results[at];
                 while (start <= listing.size()) {
                     const std::size_t end = listing.find('\n', start);
                     lines.push_back(trim(listing.substr(start, end == std::string::npos ? std::string::npos : end - start)));
                     if (end == std::string::npos) break;
                     start = end + 1;
                 }
                 return lines;
             }()) {
            there = there || line == name;
        }
        const std::size_t with = section->find("With a `" + name + "` file");
        if (there && with != std::string::npos) {
            const std::vector<Example> after = examples_in(section->substr(with));
            if (!after.empty()) {
                for (const Example& example : examples) {
                    if (example.path == after.front().path && example.content == after.front().content) {
                        chosen = &example;
                        break;
                    }
                }
                content = filled(*chosen);
            }
        }
    }
    turn.write_marker(chosen->path, content);
    return turn.next();
}

}  // namespace model_api::literal
