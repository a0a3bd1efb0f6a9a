// A stand-in for the model provider's Messages API, for running the real agent program in tests
// without an account or a network: it listens on 127.0.0.1 only and never contacts anything.
//
//   model_api --port-file FILE --log FILE --script FILE
//
// It binds a free port, writes the port number to --port-file (whole, by rename) and serves:
//   POST /v1/messages               answered from the script, streamed as server-sent events when
//                                   the request asks for "stream", else as one JSON message;
//   POST /v1/messages/count_tokens  {"input_tokens": <body size / 4>};
//   anything else                   404.
// Every request is appended to --log as one JSON line, before it is answered:
//   {"n": <1, 2, ...>, "method", "path", "model", "stream", "tools": [names], "system",
//    "messages", "answer": "text" | "tool_use" | "none"}
//
// The script (--script, read afresh for every request, so a test may write it after the start):
//   {"turns": [{"text": "..."},
//              {"tool": {"name": "Write", "input": {...}}, "text": "after the tool result"},
//              {"tool": {"name": "Write", "input_json": "{...}"}, ...}   (streamed as written)
//              ...],
//    "default_text": "ok", "delay": 0}
// Turn i answers the conversation's (i+1)-th prompt: the requests are counted by the user messages
// that carry no tool result, so a retried request gets the same answer. A turn with a tool answers
// its prompt with that tool use (stop reason "tool_use") and the follow-up request that carries
// the tool result with its text. A prompt without a turn, and any request without tools (the
// program's side requests: titles, summaries), gets "default_text". A turn's (or the script's)
// "delay" holds the answer back that many seconds after its start, so the program shows itself
// busy.
//
// With a "by_prompt" member, [{"when": "<text>", "tool": ..., "text": ...}, ...], the answer
// follows the conversation's newest prompt that holds some entry's "when" text (the first such
// entry), as a turn would; several conversations then share one script whatever their order.
// With a "literal" member the script names no turns: every request that offers tools is answered
// by the literal reader (model_api/literal.hpp), which acts on the instructions in the request
// alone, and on the choices the test makes for it: {"literal": {"block": [...], "route": [...],
// "items": [...]}} (model_api/literal.hpp).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "model_api/literal.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_in.hpp"

namespace {

using Json = nlohmann::json;

struct Options {
    std::string port_file;
    std::string log;
    std::string script;
};

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

class Recorder {
public:
    explicit Recorder(std::string path) : path_(std::move(path)) {}

    void append(Json record) {
        const std::lock_guard lock(mutex_);
        record["n"] = ++count_;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        zembrel::files::write_all(fd, dump(record) + "\n", path_);
        ::close(fd);
    }

private:
    std::string path_;
    std::mutex mutex_;
    int count_ = 0;
};

Json read_script(const std::string& path) {
    std::ifstream in(path);
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    Json script = Json::parse(text.str(), nullptr, false);
    return script.is_object() ? script : Json::object();
}

bool has_block(const Json& message, std::string_view type) {
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return false;
    for (const Json& block : *content) {
        if (block.is_object() && block.value("type", "") == type) return true;
    }
    return false;
}

// The text of a user message: its plain content, or its text blocks joined.
std::string message_text(const Json& message) {
    const auto content = message.find("content");
    if (content == message.end()) return "";
    if (content->is_string()) return content->get<std::string>();
    std::string text;
    if (!content->is_array()) return text;
    for (const Json& block : *content) {
        if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "") + "\n";
    }
    return text;
}

// What one request is answered with.
struct Answer {
    std::string kind;  // "text", "tool_use" or "none" (the default text)
    std::string text;
    Json tool;  // {"name", "input"} for a tool use
    double delay = 0;
};

Answer choose(const Json& request, const Json& script) {
    const std::string fallback = script.value("default_text", "ok");
    const double script_delay = script.value("delay", 0.0);
    const auto tools = request.find("tools");
    const auto messages = request.find("messages");
    if (tools == request.end() || !tools->is_array() || tools->empty() || messages == request.end() ||
        !messages->is_array() || messages->empty()) {
        return {"none", fallback, {}, 0};
    }
    if (const auto literal = script.find("literal"); literal != script.end() && literal->is_object()) {
        const std::optional<model_api::literal::Step> step = model_api::literal::answer(request, *literal);
        if (!step) return {"none", fallback, {}, script_delay};
        if (step->tool) return {"tool_use", "", step->tool_use, script_delay};
        return {"text", step->text, {}, script_delay};
    }
    if (const auto by_prompt = script.find("by_prompt"); by_prompt != script.end() && by_prompt->is_array()) {
        // The newest prompt that some entry's "when" names picks the entry; a prompt no entry names
        // (a reminder the program adds, also after a tool result) is looked past. A tool result
        // since that prompt means its tool has run: the answer is the entry's text then.
        bool after = false;
        for (auto message = messages->rbegin(); message != messages->rend(); ++message) {
            if (!message->is_object() || message->value("role", "") != "user") continue;
            if (has_block(*message, "tool_result")) {
                after = true;
                continue;
            }
            const std::string text = message_text(*message);
            for (const Json& entry : *by_prompt) {
                const std::string when = entry.value("when", "");
                if (when.empty() || text.find(when) == std::string::npos) continue;
                const double delay = entry.value("delay", script_delay);
                if (entry.contains("tool") && !after) return {"tool_use", "", entry["tool"], delay};
                return {"text", entry.value("text", fallback), {}, delay};
            }
        }
        return {"none", fallback, {}, script_delay};
    }
    int prompts = 0;
    for (const Json& message : *messages) {
        if (message.is_object() && message.value("role", "") == "user" && !has_block(message, "tool_result")) ++prompts;
    }
    // The program may put a "system" note (its token count) after a tool result: what answers the
    // result is the last user message.
    bool after_tool = false;
    for (auto message = messages->rbegin(); message != messages->rend(); ++message) {
        if (!message->is_object() || message->value("role", "") != "user") continue;
        after_tool = has_block(*message, "tool_result");
        break;
    }
    const Json turns = script.value("turns", Json::array());
    if (prompts < 1 || !turns.is_array() || static_cast<std::size_t>(prompts) > turns.size()) {
        return {"none", fallback, {}, script_delay};
    }
    const Json& turn = turns[static_cast<std::size_t>(prompts - 1)];
    const double delay = turn.value("delay", script_delay);
    const std::string text = turn.value("text", fallback);
    if (turn.contains("tool") && !after_tool) return {"tool_use", "", turn["tool"], delay};
    return {"text", text, {}, delay};
}

std::atomic<int> next_id{0};

std::string make_id(const char* prefix) {
    char id[64];
    std::snprintf(id, sizeof id, "%s_zembrelfake%08d", prefix, ++next_id);
    return id;
}

Json content_of(const Answer& answer, const std::string& tool_id) {
    if (answer.kind == "tool_use") {
        return Json::array({{{"type", "tool_use"},
                             {"id", tool_id},
                             {"name", answer.tool.value("name", "")},
                             {"input", answer.tool.value("input", Json::object())}}});
    }
    return Json::array({{{"type", "text"}, {"text", answer.text}}});
}

// The streamed text of a tool use's input: "input_json" as written (JSON text a JSON value cannot
// hold, such as a lone surrogate escape), else "input".
std::string tool_input_json(const Json& tool) {
    const auto raw = tool.find("input_json");
    if (raw != tool.end() && raw->is_string()) return raw->get<std::string>();
    return dump(tool.value("input", Json::object()));
}

std::string stop_reason(const Answer& answer) { return answer.kind == "tool_use" ? "tool_use" : "end_turn"; }

std::string event(const std::string& name, const Json& data) { return "event: " + name + "\ndata: " + dump(data) + "\n\n"; }

// The server-sent events of one answer, in the order the real service sends them.
std::vector<std::string> stream_events(const Answer& answer, const std::string& model, int input_tokens) {
    const std::string tool_id = make_id("toolu");
    Json message = {{"id", make_id("msg")},  {"type", "message"},         {"role", "assistant"},
                    {"model", model},        {"content", Json::array()}, {"stop_reason", nullptr},
                    {"stop_sequence", nullptr}, {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}};
    std::vector<std::string> events{event("message_start", {{"type", "message_start"}, {"message", message}})};
    if (answer.kind == "tool_use") {
        events.push_back(event("content_block_start", {{"type", "content_block_start"},
                                                       {"index", 0},
                                                       {"content_block",
                                                        {{"type", "tool_use"},
                                                         {"id", tool_id},
                                                         {"name", answer.tool.value("name", "")},
                                                         {"input", Json::object()}}}}));
        events.push_back(event("content_block_delta",
                               {{"type", "content_block_delta"},
                                {"index", 0},
                                {"delta", {{"type", "input_json_delta"}, {"partial_json", tool_input_json(answer.tool)}}}}));
    } else {
        events.push_back(event("content_block_start",
                               {{"type", "content_block_start"},
                                {"index", 0},
                                {"content_block", {{"type", "text"}, {"text", ""}}}}));
        events.push_back(event("content_block_delta", {{"type", "content_block_delta"},
                                                       {"index", 0},
                                                       {"delta", {{"type", "text_delta"}, {"text", answer.text}}}}));
    }
    events.push_back(event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
    events.push_back(event("message_delta", {{"type", "message_delta"},
                                             {"delta", {{"stop_reason", stop_reason(answer)}, {"stop_sequence", nullptr}}},
                                             {"usage", {{"output_tokens", 5}}}}));
    events.push_back(event("message_stop", {{"type", "message_stop"}}));
    return events;
}

void sleep_for(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--port-file") options.port_file = argv[i + 1];
        else if (name == "--log") options.log = argv[i + 1];
        else if (name == "--script") options.script = argv[i + 1];
        else return false;
    }
    return !options.port_file.empty() && !options.log.empty() && !options.script.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: model_api --port-file FILE --log FILE --script FILE\n");
        return 2;
    }
    Recorder recorder(options.log);
    httplib::Server server;

    server.Post("/v1/messages/count_tokens", [&](const httplib::Request& req, httplib::Response& res) {
        // The program's JSON writer may put a lone surrogate of a tool input out as "\ud800".
        const Json body = zembrel::json_in::parse<Json>(req.body);
        Json record = {{"method", req.method}, {"path", req.path}};
        if (body.is_object()) {
            record["model"] = body.value("model", "");
            record["messages"] = body.value("messages", Json::array());
        }
        recorder.append(record);
        res.set_content(dump({{"input_tokens", static_cast<int>(req.body.size() / 4) + 1}}), "application/json");
    });

    server.Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
        // The program's JSON writer may put a lone surrogate of a tool input out as "\ud800".
        const Json body = zembrel::json_in::parse<Json>(req.body);
        if (!body.is_object()) {
            recorder.append({{"method", req.method}, {"path", req.path}, {"error", "body is not a JSON object"}});
            res.status = 400;
            res.set_content(dump({{"type", "error"},
                                  {"error", {{"type", "invalid_request_error"}, {"message", "body is not JSON"}}}}),
                            "application/json");
            return;
        }
        const Answer answer = choose(body, read_script(options.script));
        Json tools = Json::array();
        for (const Json& tool : body.value("tools", Json::array())) {
            if (tool.is_object()) tools.push_back(tool.value("name", ""));
        }
        const bool stream = body.value("stream", false);
        const std::string model = body.value("model", "");
        recorder.append({{"method", req.method},
                         {"path", req.path},
                         {"model", model},
                         {"stream", stream},
                         {"tools", tools},
                         {"system", body.value("system", Json())},
                         {"messages", body.value("messages", Json::array())},
                         {"answer", answer.kind}});
        const int input_tokens = static_cast<int>(req.body.size() / 4) + 1;
        if (!stream) {
            sleep_for(answer.delay);
            res.set_content(dump({{"id", make_id("msg")},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", model},
                                  {"content", content_of(answer, make_id("toolu"))},
                                  {"stop_reason", stop_reason(answer)},
                                  {"stop_sequence", nullptr},
                                  {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 5}}}}),
                            "application/json");
            return;
        }
        auto events = std::make_shared<std::vector<std::string>>(stream_events(answer, model, input_tokens));
        auto sent = std::make_shared<std::size_t>(0);
        const double delay = answer.delay;
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider("text/event-stream", [events, sent, delay](size_t, httplib::DataSink& sink) {
            if (*sent < events->size()) {
                // The message has started; the rest waits out the delay, as a long answer would.
                if (*sent == 1) sleep_for(delay);
                const std::string& chunk = (*events)[(*sent)++];
                return sink.write(chunk.data(), chunk.size());
            }
            sink.done();
            return true;
        });
    });

    const auto not_found = [&](const httplib::Request& req, httplib::Response& res) {
        recorder.append({{"method", req.method}, {"path", req.path}});
        res.status = 404;
        res.set_content(dump({{"type", "error"}, {"error", {{"type", "not_found_error"}, {"message", "not found"}}}}),
                        "application/json");
    };
    server.Get(".*", not_found);
    server.Post(".*", not_found);
    server.Put(".*", not_found);
    server.Delete(".*", not_found);
    server.Patch(".*", not_found);

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "model_api: cannot bind 127.0.0.1\n");
        return 1;
    }
    const std::string partial = options.port_file + ".part";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << port << "\n";
        if (!out.flush()) return 1;
    }
    if (std::rename(partial.c_str(), options.port_file.c_str()) != 0) return 1;
    return server.listen_after_bind() ? 0 : 1;
}
