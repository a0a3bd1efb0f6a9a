/*
 * Turns the agent resolution and the template registry into plain text or a one-line JSON document
 * on the caller's stream. Both template listings pass their map through the same sorting step, so
 * the order shown does not depend on how the map stores its entries. The JSON forms build the
 * whole document first and write it in one statement at the end, while the plain forms write as
 * they walk.
 */
#include "zembrel/cli/listings.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "zembrel/agents/registry.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/config/templates.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"

namespace zembrel::cli {

namespace {

// An absent value stays visible as null, so a reader of the JSON finds the key either way: no
// agent gives "agent": null, not a missing key or "".
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The registry's entries by name, in code-point order.
std::vector<const std::pair<const std::string, config::Template>*> by_name(const config::TemplateMap& templates) {
    // The pointers lead into `templates`, so the map must outlive the result and stay unmodified;
    // both callers hold it in a local.
    std::vector<const std::pair<const std::string, config::Template>*> entries;
    for (const auto& entry : templates) entries.push_back(&entry);
    // Strings compare byte by byte without regard to locale, so "Zed" comes before "blend", and
    // UTF-8 bytes sort as their code points do.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return entries;
}

}  // namespace

void _print_agent_listing_json(std::ostream& out) {
    const config::AgentResolution resolution = config::resolve_agent_status();
    nlohmann::ordered_json document;
    document["default"] = text_or_null(resolution.agent);
    document["source"] = std::string(config::source_name(resolution.source));
    out << json_out::dump(document, json_out::Style::spaced) << "\n";
}

void _print_template_listing_json(const std::optional<std::string>& templates_path, std::ostream& out) {
    // An empty path is treated as if the option had not been given.
    const std::optional<std::string> path =
        templates_path && !templates_path->empty() ? templates_path : std::nullopt;
    // Read once, as given: the usual way to check a candidate is `--templates-path <(...)`, a pipe.
    // A file that is not there counts as empty, as a missing templates.toml does.
    std::optional<std::string> text;
    if (path) text = files::read_named_file(*path).value_or("");
    // The text travels with the path because a pipe, once drained, has nothing left for a second
    // read.
    const config::TemplateMap templates = config::all_templates_for_status(std::nullopt, path, text);
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    for (const auto* entry : by_name(templates)) {
        const config::Template& template_ = entry->second;
        nlohmann::ordered_json panes = nlohmann::ordered_json::array();
        for (const config::PaneConfig& pane : template_.panes) {
            nlohmann::ordered_json item;
            item["role"] = pane.role;
            item["agent"] = text_or_null(pane.agent);
            item["command"] = pane.command;
            panes.push_back(std::move(item));
        }
        nlohmann::ordered_json item;
        item["name"] = entry->first;
        item["layout"] = template_.layout;
        item["entryRole"] = template_.entry_role;
        item["agent"] = text_or_null(template_.agent);
        item["panes"] = std::move(panes);
        listed.push_back(std::move(item));
    }
    nlohmann::ordered_json document;
    document["templates"] = std::move(listed);
    document["default"] = std::string(config::DEFAULT_TEMPLATE);
    out << json_out::dump(document, json_out::Style::spaced) << "\n";
}

void _print_agent_listing(const std::string& resolved, std::ostream& out) {
    const std::vector<std::string> detected = agents::detect_usable_agents();
    for (const std::string_view name : agents::AGENT_PRIORITY) {
        const bool found = std::find(detected.begin(), detected.end(), name) != detected.end();
        // The two marks are independent: a resolved agent that is not installed prints "<agent>:
        // not found (default)".
        out << name << ": " << (found ? "detected" : "not found") << (name == resolved ? " (default)" : "") << "\n";
        if (!found) continue;
        for (const std::string& line : agents::degradations(*agents::get_agent(name))) out << "  " << line << "\n";
    }
}

void _print_template_listing(std::ostream& out, const config::TemplateChoices& choices) {
    const config::TemplateMap templates = config::all_templates(nullptr, choices);
    for (const auto* entry : by_name(templates)) {
        out << entry->first << "\n";
        for (const config::PaneConfig& pane : entry->second.panes) {
            // A pane without an agent shows "?" here, where the JSON listing gives null.
            out << "  " << pane.role << " [" << pane.agent.value_or("?") << "] " << pane.command << "\n";
        }
    }
}

}  // namespace zembrel::cli
