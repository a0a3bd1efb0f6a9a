#include "zembrel/status/board.hpp"

#include <nlohmann/json.hpp>
#include <sstream>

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

Json run_json(const Run& run) {
    Json object;
    object["runId"] = run.run_id;
    object["item"] = optional_text(run.item);
    object["holder"] = optional_text(run.holder);
    object["dispatchedBy"] = optional_text(run.dispatched_by);
    object["hops"] = run.hops;
    object["artifacts"] = Json(run.artifacts);
    object["bounces"] = run.bounces;
    return object;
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
    out << "{\"needsAttention\": " << (status.needs_attention() ? "true" : "false")
        << ", \"runComplete\": " << (status.run_complete ? "true" : "false")
        << ", \"waitingOnYou\": " << json_out::dump(items_json(status.waiting_on_you), kStyle)
        << ", \"paused\": " << json_out::dump(items_json(status.paused), kStyle)
        << ", \"stalled\": " << json_out::dump(items_json(status.stalled), kStyle) << ", \"working\": [";
    bool first = true;
    for (const Run& run : status.working) {
        if (!first) out << ", ";
        first = false;
        out << json_out::dump(run_json(run), kStyle);
    }
    out << "], \"planLine\": " << json_out::dump(optional_text(status.plan_line), kStyle) << "}\n";
}

}  // namespace zembrel::status
