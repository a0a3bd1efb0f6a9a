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

Json runs_json(const std::vector<Run>& runs) {
    Json list = Json::array();
    for (const Run& run : runs) {
        Json object;
        object["runId"] = run.run_id;
        object["item"] = optional_text(run.item);
        object["holder"] = optional_text(run.holder);
        object["dispatchedBy"] = optional_text(run.dispatched_by);
        object["hops"] = run.hops;
        object["artifacts"] = Json(run.artifacts);
        object["bounces"] = run.bounces;
        list.push_back(std::move(object));
    }
    return list;
}

}  // namespace

std::string to_json(const Status& status) {
    Json document;
    document["needsAttention"] = status.needs_attention();
    document["runComplete"] = status.run_complete;
    document["waitingOnYou"] = items_json(status.waiting_on_you);
    document["stalled"] = items_json(status.stalled);
    document["working"] = runs_json(status.working);
    document["planLine"] = optional_text(status.plan_line);
    return json_out::dump(document, json_out::Style::spaced) + "\n";
}

}  // namespace zembrel::status
