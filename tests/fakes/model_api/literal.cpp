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
// its first words.
std::string slug_of(const std::string& prompt) {
    static const std::regex document(R"(([A-Za-z0-9_\-]+)\.md\b)");
    std::smatch match;
    std::string slug;
    if (std::regex_search(prompt, match, document)) {
        slug = match.str(1);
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

// What "Replace `<name>` with ..." says `<name>` stands for: the last value in backticks before the
// sentence ends (a backtick followed by a full stop), its `<slug>` filled.
std::optional<std::string> placeholder_value(const std::string& section, const std::string& name, const std::string& slug) {
    const std::size_t at = section.find("Replace `<" + name + ">` with");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = section.find("`.", at);
    if (end == std::string::npos) return std::nullopt;
    const std::size_t open = section.rfind('`', end - 1);
    if (open == std::string::npos || open <= at) return std::nullopt;
    return replace_all(section.substr(open + 1, end - open - 1), "<slug>", slug);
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
    std::vector<std::string> results;
    for (std::size_t i = *prompt_at + 1; i < messages.size(); ++i) {
        for (std::string& result : tool_results(messages[i])) results.push_back(std::move(result));
    }

    const std::optional<std::string> section = completion_section(told);
    if (!section) return std::nullopt;
    if (ends_without_marker(*section, trim(prompt))) return Step{.tool = false, .tool_use = {}, .text = "Noted."};
    const std::vector<Example> examples = examples_in(*section);
    if (examples.empty()) return std::nullopt;
    const Example* chosen = &examples.front();
    if (gives_back(settings, system, prompt)) {
        for (const Example& example : examples) {
            if (example.path.ends_with(".blocked")) {
                chosen = &example;
                break;
            }
        }
    }

    // The placeholders of the chosen file, and the documents they name.
    const std::string slug = slug_of(prompt);
    std::string content = chosen->content;
    std::vector<std::string> documents;
    static const std::regex placeholder(R"(<([a-z][a-z0-9 \-]*)>)");
    for (std::sregex_iterator it(chosen->content.begin(), chosen->content.end(), placeholder), end; it != end; ++it) {
        const std::string name = it->str(1);
        const std::optional<std::string> value = name == "slug" ? slug : placeholder_value(*section, name, slug);
        if (!value) continue;
        content = replace_all(content, "<" + name + ">", *value);
        if (value->ends_with(".md") && value->find('/') != std::string::npos && !value->starts_with("/") &&
            std::find(documents.begin(), documents.end(), *value) == documents.end()) {
            documents.push_back(*value);
        }
    }
    static const std::regex workdir_line(R"(Primary working directory: (\S+))");
    std::smatch workdir;
    const std::string workdir_text = std::regex_search(told, workdir, workdir_line) ? workdir.str(1) : ".";

    // The variables in the file's name, each learnt with printenv.
    static const std::regex variable(R"(\$([A-Z_][A-Z0-9_]*))");
    std::vector<std::string> variables;
    for (std::sregex_iterator it(chosen->path.begin(), chosen->path.end(), variable), end; it != end; ++it) {
        variables.push_back(it->str(1));
    }

    std::size_t step = results.size();
    if (step < documents.size()) {
        return tool("Write", {{"file_path", workdir_text + "/" + documents[step]},
                              {"content", "# " + slug + "\n\nWritten for: " + prompt + "\n"}});
    }
    step -= documents.size();
    if (step < variables.size()) {
        return tool("Bash", {{"command", "printenv " + variables[step]}, {"description", "Print " + variables[step]}});
    }
    step -= variables.size();
    if (step == 0) {
        std::string path = chosen->path;
        for (std::size_t i = 0; i < variables.size(); ++i) {
            path = replace_all(path, "$" + variables[i], trim(results[documents.size() + i]));
        }
        return tool("Write", {{"file_path", path}, {"content", content}});
    }
    return Step{.tool = false, .tool_use = {}, .text = "Done."};
}

}  // namespace model_api::literal
