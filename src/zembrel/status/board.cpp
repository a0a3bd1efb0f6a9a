#include "zembrel/status/board.hpp"

#include <nlohmann/json.hpp>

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
    // Written piece by piece as one document would be: a long journal can list many runs, and a
    // document of them all would hold each of them again several times over.
    constexpr json_out::Style kStyle = json_out::Style::spaced;
    std::string text = "{\"needsAttention\": ";
    text += status.needs_attention() ? "true" : "false";
    text += ", \"runComplete\": ";
    text += status.run_complete ? "true" : "false";
    text += ", \"waitingOnYou\": " + json_out::dump(items_json(status.waiting_on_you), kStyle);
    text += ", \"stalled\": " + json_out::dump(items_json(status.stalled), kStyle);
    text += ", \"working\": [";
    for (std::size_t i = 0; i < status.working.size(); ++i) {
        if (i > 0) text += ", ";
        text += json_out::dump(run_json(status.working[i]), kStyle);
    }
    text += "], \"planLine\": " + json_out::dump(optional_text(status.plan_line), kStyle);
    text += "}\n";
    return text;
}

}  // namespace zembrel::status
