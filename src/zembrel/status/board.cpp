#include "zembrel/status/board.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <string_view>

#include "zembrel/support/json_out.hpp"

namespace zembrel::status {

namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json items_json(const std::vector<Item>& items) {
    Json list = Json::array();
    for (const Item& item : items) {
        list.push_back(Json{{"role", item.role}, {"detail", item.detail}, {"evidence", item.evidence}});
    }
    return list;
}

// `text` as `json_out::quote` writes it; a text that needs no escape (nearly every one) is copied
// as it stands.
void append_quoted(std::string& out, std::string_view text) {
    const bool verbatim = std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
    });
    if (!verbatim) {
        out += json_out::quote(text);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_quoted(out, *text);
    } else {
        out += "null";
    }
}

// One run as `dump` writes its object, built straight into `out`: a long journal lists tens of
// thousands of runs, and a document per run costs a map and a copy of every text in it.
void append_run(std::string& out, const Run& run) {
    out += "{\"runId\": ";
    append_quoted(out, run.run_id);
    out += ", \"item\": ";
    append_optional_text(out, run.item);
    out += ", \"holder\": ";
    append_optional_text(out, run.holder);
    out += ", \"dispatchedBy\": ";
    append_optional_text(out, run.dispatched_by);
    out += ", \"hops\": ";
    out += std::to_string(run.hops);
    out += ", \"artifacts\": [";
    for (std::size_t i = 0; i < run.artifacts.size(); ++i) {
        if (i != 0) out += ", ";
        append_quoted(out, run.artifacts[i]);
    }
    out += "], \"bounces\": ";
    out += std::to_string(run.bounces);
    out += '}';
}

}  // namespace

std::string to_json(const Status& status) {
    std::ostringstream out;
    write_json(out, status);
    return std::move(out).str();
}

void write_json(std::ostream& out, const Status& status) {
    // Written piece by piece as one document would be: a long journal can list many runs, and a
    // document of them all would hold each of them again several times over.
    constexpr json_out::Style kStyle = json_out::Style::spaced;
    constexpr std::size_t kFlushBytes = 16 * 1024;
    out << "{\"needsAttention\": " << (status.needs_attention() ? "true" : "false")
        << ", \"runComplete\": " << (status.run_complete ? "true" : "false")
        << ", \"waitingOnYou\": " << json_out::dump(items_json(status.waiting_on_you), kStyle)
        << ", \"stalled\": " << json_out::dump(items_json(status.stalled), kStyle) << ", \"working\": [";
    std::string runs;
    bool first = true;
    for (const Run& run : status.working) {
        if (!first) runs += ", ";
        first = false;
        append_run(runs, run);
        // Handed on in pieces of a few kilobytes: a stream write per run costs more than the run.
        if (runs.size() >= kFlushBytes) {
            out << runs;
            runs.clear();
        }
    }
    out << runs << "], \"planLine\": " << json_out::dump(optional_text(status.plan_line), kStyle) << "}\n";
}

}  // namespace zembrel::status
