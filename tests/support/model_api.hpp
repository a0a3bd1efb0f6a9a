// The stand-in model API (tests/fakes/model_api) run for one test: started on a free port of
// 127.0.0.1, given the test's script of turns, and read back request by request.
//
//   ModelApi api(sandbox);
//   api.script({ModelApi::tool_turn("Write", {{"file_path", f}, {"content", "x"}}, "written"),
//               ModelApi::text_turn("done")});
//   ... run the agent with ANTHROPIC_BASE_URL=api.base_url() ...
//   auto request = api.wait_for([](const Json& r) { return ModelApi::has_user_text(r, "hello"); });
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"

namespace zembrel::testing {

class ModelApi {
public:
    using Json = nlohmann::ordered_json;

    // Starts the stand-in (tracked by the sandbox) and waits up to 30 s for its port; `ok()` tells
    // whether it came up, `error()` why not.
    explicit ModelApi(Sandbox& sandbox);
    // Stops the stand-in.
    ~ModelApi();
    ModelApi(const ModelApi&) = delete;
    ModelApi& operator=(const ModelApi&) = delete;

    bool ok() const { return port_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>", for ANTHROPIC_BASE_URL.
    std::string base_url() const;

    // Replaces the script of turns (read afresh by the stand-in for every request).
    void script(const std::vector<Json>& turns, double delay = 0) const;
    // Replaces the script with answers picked by prompt: each of `entries` is a turn (text_turn,
    // tool_turn) with "when": the text the conversation's newest such prompt holds.
    void by_prompt(const std::vector<std::pair<std::string, Json>>& entries) const;
    // Replaces the script with the literal reader (tests/fakes/model_api/literal.hpp): every
    // request that offers tools is answered by following its own Completion section. `block`
    // lists {"when": <system text>, "times": N}: the first N prompts under such a system text give
    // their work back.
    void literal(const Json& block = Json::array()) const;
    // The same with every choice the test makes for the reader (see the header of
    // tests/fakes/model_api/literal.hpp): {"block": [...], "route": [{"when", "to"}], "items": [...]}.
    void literal_settings(const Json& settings) const;
    // A turn answered with `text`; held back `delay` seconds when given.
    static Json text_turn(const std::string& text, double delay = 0);
    // A turn answered with one use of `tool` with `input`, then with `text` once the tool result
    // comes back.
    static Json tool_turn(const std::string& tool, const Json& input, const std::string& text);

    // Every request recorded so far, in arrival order (see tests/fakes/model_api.cpp).
    std::vector<Json> requests() const;
    // The first request for which `match` holds, waiting up to `seconds` for it.
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, double seconds = 60) const;

    // The text of every user message of a recorded request (plain content and text blocks), in order.
    static std::vector<std::string> user_texts(const Json& request);
    // True for a request of the conversation itself: one to /v1/messages that offers tools. The
    // program's side requests (a session title, say) offer none, though they quote the prompt.
    static bool is_conversation(const Json& request);
    // True when a request of the conversation has a user message whose text contains `text`.
    static bool has_user_text(const Json& request, const std::string& text);

private:
    Sandbox& sandbox_;
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string error_;
};

}  // namespace zembrel::testing
