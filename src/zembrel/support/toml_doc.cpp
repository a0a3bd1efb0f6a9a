/*
 * Converts a toml++ parse into an ordered JSON tree by recursion: convert picks the JSON form for
 * a node, and convert_table calls it for the values of a table. ordered_json keeps keys in the
 * order of insertion, so sorting a table's entries by source position before inserting them is
 * what restores the order of the file. Parser errors leave as SyntaxError with their position in
 * the message.
 */
#include "zembrel/support/toml_doc.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

namespace zembrel::toml_doc {

namespace {

nlohmann::ordered_json convert(const toml::node& node);

bool before(const toml::source_position& a, const toml::source_position& b) {
    if (a.line != b.line) return a.line < b.line;
    return a.column < b.column;
}

nlohmann::ordered_json convert_table(const toml::table& table) {
    // Recover file order: each key remembers where it was written.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
    // With `b = 1` above `a = 2`, toml++ yields a, b; sorting by the keys' positions gives b, a.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : entries) out[std::string(key->str())] = convert(*value);
    return out;
}

template <typename T>
std::string written(const T& value) {
    // JSON has no date or time type, so toml++'s stream output supplies the text.
    std::ostringstream text;
    text << value;
    return text.str();
}

nlohmann::ordered_json convert(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return convert_table(*node.as_table());
        case toml::node_type::array: {
            nlohmann::ordered_json out = nlohmann::ordered_json::array();
            for (const toml::node& element : *node.as_array()) out.push_back(convert(element));
            return out;
        }
        case toml::node_type::string: return node.as_string()->get();
        case toml::node_type::integer: return node.as_integer()->get();
        case toml::node_type::floating_point: return node.as_floating_point()->get();
        case toml::node_type::boolean: return node.as_boolean()->get();
        case toml::node_type::date: return written(node.as_date()->get());
        case toml::node_type::time: return written(node.as_time()->get());
        case toml::node_type::date_time: return written(node.as_date_time()->get());
        case toml::node_type::none: break;
    }
    // Reached for a node without a type, which becomes JSON null.
    return nullptr;
}

}  // namespace

nlohmann::ordered_json parse(std::string_view text, std::string_view source) {
    try {
        const toml::table table = toml::parse(text, source);
        return convert_table(table);
    } catch (const toml::parse_error& error) {
        const toml::source_position& at = error.source().begin;
        throw SyntaxError(std::string(error.description()) + " (at line " + std::to_string(at.line) + ", column " +
                          std::to_string(at.column) + ")");
    }
}

}  // namespace zembrel::toml_doc
