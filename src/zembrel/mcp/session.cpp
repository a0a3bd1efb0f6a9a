/*
 * Answers the JSON-RPC messages of one client and runs its tool calls in steps. handle() answers
 * plain requests at once, while tools/call only queues a Call in calls_. run_due() then steps the
 * calls that are due: the first step starts a call, later ones poll its StreamLoop until a result
 * or a failure is sent. next_due() tells the serving loop how long it may wait. Ending a stream
 * drops the loop and removes the dispatch lock together. Nothing here guards calls_ with a lock,
 * so all methods must run on one thread.
 */
#include "zembrel/mcp/session.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "zembrel/headless/state.hpp"
#include "zembrel/mcp/logger.hpp"
#include "zembrel/platform/version.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::mcp {

namespace {

Json string_property(std::string_view description) {
    Json property = Json::object();
    property["type"] = "string";
    property["description"] = description;
    return property;
}

// Builds one tools/list entry; each argument is declared as a string.
Json tool(std::string_view name, std::string_view description,
          const std::vector<std::pair<std::string_view, std::string_view>>& arguments,
          const std::vector<std::string_view>& required) {
    Json properties = Json::object();
    for (const auto& [argument, text] : arguments) properties[std::string(argument)] = string_property(text);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // Set to an array up front, so a tool without required arguments lists [] and not null.
    schema["required"] = Json::array();
    for (std::string_view name_ : required) schema["required"].push_back(name_);
    Json entry = Json::object();
    entry["name"] = name;
    entry["description"] = description;
    entry["inputSchema"] = std::move(schema);
    return entry;
}

// The member `key` of an object, null when it is missing.
Json member(const Json& object, std::string_view key) {
    // A missing member and an explicit null look the same to callers: a request with "id": null is
    // treated as one without an id.
    const auto found = object.find(std::string(key));
    return found == object.end() ? Json() : *found;
}

// A member that must be an object when it is given: {} for a missing or empty value.
Json object_or_empty(const Json& value, std::string_view what) {
    // The emptiness test comes before the type check, so the null that member() gives for a
    // missing value becomes {} instead of a failure.
    if (json_values::is_empty(value)) return Json::object();
    if (!value.is_object()) throw ToolFailure("TypeError", std::string(what) + " must be an object");
    return value;
}

// The message's method as the error answers show it: the text, or None.
std::string method_text(const Json& method) { return method.is_null() ? "None" : json_values::py_str(method); }

// The type of the tool name is not checked when a call is queued, so the failure text has to cope
// with any JSON value.
std::string name_text(const Json& name) { return name.is_null() ? "None" : json_values::py_str(name); }

// A required text argument of a tool.
std::string required_text(const Json& arguments, std::string_view key) {
    // An empty string is accepted here, unlike in optional_text(), where it counts as not given.
    const auto found = arguments.find(std::string(key));
    if (found == arguments.end()) throw ToolFailure("KeyError", std::string(key));
    if (!found->is_string()) throw ToolFailure("TypeError", "'" + std::string(key) + "' must be a string");
    return found->get<std::string>();
}

// An optional text argument: none when missing or empty.
std::optional<std::string> optional_text(const Json& arguments, std::string_view key) {
    const Json value = member(arguments, key);
    if (json_values::is_empty(value)) return std::nullopt;
    if (!value.is_string()) throw ToolFailure("TypeError", "'" + std::string(key) + "' must be a string");
    return value.get<std::string>();
}

}  // namespace

// Built on first use and kept. The schema only informs the client: invoke() checks the arguments
// itself, so an argument added, renamed or made required here must be changed there too.
const Json& TOOL_SCHEMAS() {
    static const Json schemas = Json::array({
        tool("dispatch",
             "Hand `prompt` to `role` and render its activity - and every role it hands off to in turn - live in this "
             "pane, at zero cost to your own context. Returns one digest line once the chain routes back to you (done, "
             "blocked, crashed, or the 30-minute ceiling). Press Esc to interrupt this call without stopping the "
             "worker, then call follow() to re-attach. Pass `tier` to run this dispatch at a different model tier than "
             "the role's configured default (or `model`/`effort` for a configuration the four tiers don't express), or "
             "`size` to name the session's spend bucket.",
             {{"role", "Role to dispatch, e.g. researcher."},
              {"prompt", "The dispatch text for that role."},
              {"tier",
               "Optional model tier for this dispatch - light|standard|deep|max. The same decision a `tier:` marker "
               "directive carries: it names the destination's tier, never your own. Ignored unless the session was "
               "opened with --saver, and never lowers analyst."},
              {"model",
               "Optional model id from ~/.ai/models.toml, for a configuration the four tiers don't express (Claude "
               "roles only). Beats `tier` when both are given; naming only one of `model`/`effort` keeps the other at "
               "the role's current setting. Same decision, same bounds and same --saver gating as a `model:` marker "
               "directive."},
              {"effort",
               "Optional effort level that model lists in ~/.ai/models.toml (low|medium|high|xhigh|max). See `model`."},
              {"why",
               "Required to raise `tier`/`model`/`effort` above the role's configured level, and nothing else is "
               "accepted: bounced (this item has already come back - checked against the journal), unbounded (the "
               "surface could not be established - refused if `prompt` names an existing docs/research, docs/planning "
               "or docs/design file), irreversible, or contested. A raise with no `why`, another value, or a claim the "
               "journal contradicts is refused and the role keeps its configured level. A `prompt` naming an existing "
               "design or brief is never raised except for a verified `bounced`. `size` is not a reason. Lowering "
               "needs none."},
              {"size",
               "Optional session size bucket - small|medium|large. Name it on the session's opening dispatch: it sets "
               "the spend budget, derived from this project's measured history. Naming a larger size later is how an "
               "approved budget overrun is recorded. Ignored unless the session was opened with --saver."}},
             {"role", "prompt"}),
        tool("follow",
             "Re-attach to work already running - `role` if given, else whichever role is currently live - and keep "
             "rendering it in this pane exactly like dispatch(). Returns immediately with the current status if "
             "nothing is live. Use this after pressing Esc to interrupt a dispatch() call, or any time you want to "
             "check back in on a long-running chain.",
             {{"role", "Optional role to follow."}}, {}),
    });
    return schemas;
}

// A ToolFailure brings its own kind; for other exceptions the name comes from the logging helper.
// A missing "role" argument thus reads KeyError('role').
std::string failure_representation(const std::exception& error) {
    const auto* failure = dynamic_cast<const ToolFailure*>(&error);
    const std::string kind = failure ? failure->kind() : log::error_type_name(error);
    return kind + "(" + pyfmt::repr(std::string(error.what())) + ")";
}

// One tools/call from its arrival until it is answered or cancelled. Id and token stay as JSON
// because they are sent back exactly as they came, number or text.
struct Session::Call {
    Json id;
    Json name;
    Json arguments;
    Json token;
    // The progress value of the next notification; it grows by one each time, as the protocol
    // wants rising values.
    long long counter = 1;
    bool started = false;
    bool registered = true;  // still cancellable by its id
    // Minus infinity makes a new call due at the next run_due(), whatever the clock says.
    double due = -std::numeric_limits<double>::infinity();
    // Empty before the first step, and for good when the tool answers without streaming.
    std::unique_ptr<StreamLoop> loop{};
};

Session::Session(SessionOptions options) : options_(std::move(options)) {}

// Covers an owner that leaves without calling cancel_all(); a second call finds no calls left.
Session::~Session() { cancel_all(); }

void Session::reply(const Json& id, Json result) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = std::move(result);
    options_.send(message);
}

void Session::error(const Json& id, int code, const std::string& text) {
    Json body = Json::object();
    body["code"] = code;
    body["message"] = text;
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["error"] = std::move(body);
    options_.send(message);
}

// Dispatches one message by its method. Exceptions from a handler are logged and, when the message
// has an id, answered as an internal error, so one bad request does not end the session.
void Session::handle(const Json& message) {
    if (!message.is_object()) {
        logger().warning("mcp: skipping a message that is not a JSON object");
        return;
    }
    const Json method = member(message, "method");
    const Json id = member(message, "id");
    try {
        // A null or missing method passes this check and ends as "method not found: None" if there
        // is an id.
        if (!method.is_null() && !method.is_string()) throw ToolFailure("TypeError", "method must be a string");
        const std::string name = method.is_string() ? method.get<std::string>() : std::string();
        if (method.is_string() && name == "initialize") {
            Json tools = Json::object();
            tools["listChanged"] = false;
            Json capabilities = Json::object();
            capabilities["tools"] = std::move(tools);
            Json info = Json::object();
            info["name"] = "zembrel";
            info["version"] = platform::VERSION;
            Json result = Json::object();
            result["protocolVersion"] = PROTOCOL_VERSION;
            result["capabilities"] = std::move(capabilities);
            result["serverInfo"] = std::move(info);
            reply(id, std::move(result));
        } else if (method.is_string() && name == "tools/list") {
            Json result = Json::object();
            result["tools"] = TOOL_SCHEMAS();
            reply(id, std::move(result));
        } else if (method.is_string() && name == "tools/call") {
            // No answer is sent now; step() sends it once the call has finished.
            start_call(message);
        } else if (method.is_string() && name == "notifications/cancelled") {
            // Must stay ahead of the general "notifications/" branch, which would swallow the
            // cancellation.
            cancel(member(object_or_empty(member(message, "params"), "params"), "requestId"));
        } else if (method.is_string() && name == "ping") {
            reply(id, Json::object());
        } else if (method.is_string() && (name == "resources/list" || name == "prompts/list")) {
            Json result = Json::object();
            // The part before the slash names the list: "prompts/list" answers {"prompts": []}.
            result[name.substr(0, name.find('/'))] = Json::array();
            reply(id, std::move(result));
        } else if (method.is_string() && name.starts_with("notifications/")) {
            // Notifications need no answer.
        } else if (!id.is_null()) {
            error(id, -32601, "method not found: " + method_text(method));
        }
    } catch (const std::exception& failure) {
        logger().warning_with_traceback(
            "mcp: handler failed for " + (method.is_string() ? pyfmt::repr(method.get<std::string>()) : method_text(method)),
            failure);
        // Sent from inside the catch block: if this send throws as well, the exception leaves
        // handle() and reaches the serving loop.
        if (!id.is_null()) error(id, -32603, failure_representation(failure));
    }
}

// Only queues the call. A malformed params or _meta throws before anything is queued and is
// answered by handle() as a JSON-RPC error; a bad name or argument shows up later in invoke() and
// becomes a failed tool result.
void Session::start_call(const Json& message) {
    const Json params = object_or_empty(member(message, "params"), "params");
    auto call = std::make_unique<Call>();
    call->id = member(message, "id");
    call->name = member(params, "name");
    const Json arguments = member(params, "arguments");
    // A call without arguments gets {}, so follow, whose role is optional, passes the object check
    // in invoke().
    call->arguments = json_values::is_empty(arguments) ? Json::object() : arguments;
    call->token = member(object_or_empty(member(params, "_meta"), "_meta"), "progressToken");
    // A call with the id of one still in flight takes over the id: the earlier call runs on and
    // answers, but can no longer be cancelled by it.
    for (const auto& other : calls_) {
        if (other->registered && other->id == call->id) other->registered = false;
    }
    calls_.push_back(std::move(call));
}

// Ends the call without an answer. An id that matches no registered call is ignored, which covers
// a cancellation that arrives after the answer. The loop stops right after the erase, since the
// iterator is no longer valid then.
void Session::cancel(const Json& request_id) {
    for (auto it = calls_.begin(); it != calls_.end(); ++it) {
        if ((*it)->registered && (*it)->id == request_id) {
            end_stream(**it);
            calls_.erase(it);
            return;
        }
    }
}

// Sends no answers; queued calls that never started are dropped too.
void Session::cancel_all() {
    for (const auto& call : calls_) end_stream(*call);
    calls_.clear();
}

// Can be called repeatedly: without a loop it returns early, so a call that never streamed leaves
// the dispatch lock alone.
void Session::end_stream(Call& call) {
    if (!call.loop) return;
    call.loop.reset();
    headless::remove_dispatch_lock(options_.root, options_.instance.value_or(""));
}

// Starts the tool named by the call and returns a finished result or a loop to poll. Throws
// ToolFailure for an unknown tool or bad arguments.
ToolStart Session::invoke(Call& call, double now) {
    ReportProgress report = [](const std::string&) {};
    // Without a progress token the client did not ask for progress, and reports are discarded.
    if (!call.token.is_null()) {
        // Holds a reference to the call. calls_ stores unique_ptrs, so the Call keeps its address
        // when the list grows or shrinks around it.
        report = [this, &call](const std::string& text) {
            Json params = Json::object();
            params["progressToken"] = call.token;
            params["progress"] = call.counter++;
            params["message"] = text;
            Json message = Json::object();
            message["jsonrpc"] = "2.0";
            message["method"] = "notifications/progress";
            message["params"] = std::move(params);
            options_.send(message);
        };
    }
    const ToolContext context{.root = options_.root,
                              .instance = options_.instance,
                              .pid = options_.pid,
                              .report_progress = report,
                              .get_backend = options_.get_backend,
                              .lock_clock = options_.lock_clock};
    // Checked only for the known tools, so an unknown name is reported as such whatever its
    // arguments are. Without it, an array would be reported as a missing "role".
    if (call.name == "dispatch" || call.name == "follow") {
        if (!call.arguments.is_object()) throw ToolFailure("TypeError", "tool arguments must be an object");
    }
    if (call.name == "dispatch") {
        DispatchArgs args;
        // The reading order decides which fault is reported: with both role and prompt missing,
        // the failure names role.
        args.role = required_text(call.arguments, "role");
        args.prompt = required_text(call.arguments, "prompt");
        args.tier = optional_text(call.arguments, "tier");
        args.model = optional_text(call.arguments, "model");
        args.effort = optional_text(call.arguments, "effort");
        args.why = optional_text(call.arguments, "why");
        args.size = optional_text(call.arguments, "size");
        return start_dispatch(context, args, now);
    }
    if (call.name == "follow") return start_follow(context, optional_text(call.arguments, "role"), now);
    throw ToolFailure("ValueError", "unknown tool: " + name_text(call.name));
}

// Returns true once the call has been answered and can be dropped, false when it has to be stepped
// again at its new due time.
bool Session::step(Call& call, double now) {
    try {
        std::optional<std::string> result;
        if (!call.started) {
            call.started = true;
            ToolStart start = invoke(call, now);
            result = std::move(start.result);
            call.loop = std::move(start.loop);
        }
        // A loop is polled in the same step that created it, so the first progress does not wait
        // for the next round. A tool that gave no loop keeps its immediate result.
        if (call.loop) result = call.loop->poll(now);
        if (!result) {
            // Counted from the `now` of this round, not from the moment the poll returned.
            call.due = now + PROGRESS_COALESCE_SECONDS;
            return false;
        }
        // Before the reply, so a client that dispatches again as soon as it reads the answer does
        // not meet the lock of this call.
        end_stream(call);
        Json item = Json::object();
        item["type"] = "text";
        item["text"] = *result;
        Json answer = Json::object();
        answer["content"] = Json::array({item});
        reply(call.id, std::move(answer));
    } catch (const std::exception& failure) {
        // Does nothing if the stream was already ended above, as when the reply itself threw.
        end_stream(call);
        const std::string name = name_text(call.name);
        logger().warning_with_traceback(pyfmt::format("mcp: tool '%s' failed", {name}), failure);
        Json item = Json::object();
        item["type"] = "text";
        // A tool failure is a normal result marked isError, not a JSON-RPC error. Example: "[hub]
        // dispatch failed: KeyError('role')".
        item["text"] = "[hub] " + name + " failed: " + failure_representation(failure);
        Json answer = Json::object();
        answer["content"] = Json::array({item});
        answer["isError"] = true;
        reply(call.id, std::move(answer));
    }
    return true;
}

void Session::run_due(double now) {
    // Calls added or ended while stepping: work on a snapshot of the ones due now.
    std::vector<Call*> due;
    for (const auto& call : calls_) {
        if (call->due <= now) due.push_back(call.get());
    }
    for (Call* call : due) {
        if (step(*call, now)) {
            // Compared by address because ids can repeat. Erasing moves only the owning pointers,
            // so the other entries of `due` stay valid. If step() throws, the call stays in calls_
            // for cancel_all() to end.
            std::erase_if(calls_, [&](const std::unique_ptr<Call>& entry) { return entry.get() == call; });
        }
    }
}

std::optional<double> Session::next_due() const {
    std::optional<double> earliest;
    for (const auto& call : calls_) {
        if (!earliest || call->due < *earliest) earliest = call->due;
    }
    return earliest;
}

}  // namespace zembrel::mcp
