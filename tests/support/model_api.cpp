/*
 * Runs a model API program as a child process and talks to it through files in one directory: the
 * child is told to write its port and its request log there and to read its script from there.
 * Construction writes an empty script, spawns the child and polls for the port; a failure is kept
 * as text instead of thrown, so a test has to ask whether it came up. Each script writer replaces
 * the whole script, so the last call wins. The request readers parse the log afresh on every call
 * and keep no state between calls.
 */
#include "support/model_api.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/eventually.hpp"
#include "zembrel/support/files.hpp"

extern char** environ;

namespace zembrel::testing {

namespace {

constexpr double START_SECONDS = 30;

}  // namespace

ModelApi::ModelApi(Sandbox& sandbox) : sandbox_(sandbox) {
    const fs::path dir = sandbox.root() / "model-api";
    fs::create_directories(dir);
    dir_ = dir.string();
    // The script has to exist before the child starts, because its path is passed on the command
    // line.
    script({});

    const std::string program = (fs::path(ZEMBREL_FAKES_BUILD_DIR) / "model_api").string();
    const std::vector<std::string> args{program,         "--port-file", dir_ + "/port",   "--log",
                                        dir_ + "/requests.jsonl", "--script", dir_ + "/script.json"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay alive and unchanged until the
    // spawn; posix_spawn wants `char*` although it does not write to them.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string output = dir_ + "/output.txt";
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so descriptor 1 is already the output file
    // when 2 is made a copy of it; both streams end up in one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn returns the error number itself, so `failed` goes to strerror and errno is not
    // consulted.
    const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        pid_ = -1;
        error_ = "cannot start " + program + ": " + std::strerror(failed);
        return;
    }
    sandbox_.track(pid_);

    std::string port_text;
    // The wait ends on a whole port line or on the child's death. Without the line feed the text
    // may be half a number, say "80" of "8041", so it is not taken yet. A child that died leaves
    // `port_text` empty, and `port_` stays 0.
    const bool up = eventually(
        [&] {
            const auto text = files::read_text(dir_ + "/port");
            if (!text || text->empty() || text->back() != '\n') return !process_running(pid_);
            port_text = *text;
            return true;
        },
        START_SECONDS);
    if (up && !port_text.empty()) port_ = std::atoi(port_text.c_str());
    if (port_ <= 0) error_ = "the stand-in model API did not come up: " + files::read_text(output).value_or("");
}

ModelApi::~ModelApi() {
    // A pid of -1 marks a failed spawn and must not get to kill, where -1 addresses every process
    // the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string ModelApi::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ModelApi::script(const std::vector<Json>& turns, double delay) const {
    Json document = {{"turns", turns}, {"default_text", "ok"}, {"delay", delay}};
    files::atomic_write(dir_ + "/script.json", document.dump() + "\n");
}

void ModelApi::by_prompt(const std::vector<std::pair<std::string, Json>>& entries) const {
    Json list = Json::array();
    // A pair ("hello", text_turn("hi")) becomes {"text": "hi", "when": "hello"}; the turn is
    // copied, so the caller's entries stay as they were.
    for (const auto& [when, turn] : entries) {
        Json entry = turn;
        entry["when"] = when;
        list.push_back(std::move(entry));
    }
    const Json document = {{"by_prompt", list}, {"default_text", "ok"}};
    files::atomic_write(dir_ + "/script.json", document.dump() + "\n");
}

void ModelApi::literal(const Json& block) const { literal_settings({{"block", block}}); }

void ModelApi::literal_settings(const Json& settings) const {
    const Json document = {{"literal", settings}, {"default_text", "ok"}};
    files::atomic_write(dir_ + "/script.json", document.dump() + "\n");
}

ModelApi::Json ModelApi::text_turn(const std::string& text, double delay) {
    Json turn = {{"text", text}};
    if (delay > 0) turn["delay"] = delay;
    return turn;
}

ModelApi::Json ModelApi::tool_turn(const std::string& tool, const Json& input, const std::string& text) {
    return {{"tool", {{"name", tool}, {"input", input}}}, {"text", text}};
}

std::vector<ModelApi::Json> ModelApi::requests() const { return files::read_jsonl(dir_ + "/requests.jsonl"); }

// Every poll goes through the log from its start, so `match` sees the same request again and again
// and should not count its calls. On time-out the result is empty.
std::optional<ModelApi::Json> ModelApi::wait_for(const std::function<bool(const Json&)>& match, double seconds) const {
    std::optional<Json> found;
    eventually(
        [&] {
            for (Json& request : requests()) {
                if (match(request)) {
                    found = std::move(request);
                    return true;
                }
            }
            return false;
        },
        seconds);
    return found;
}

std::vector<std::string> ModelApi::user_texts(const Json& request) {
    std::vector<std::string> texts;
    const auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array()) return texts;
    for (const Json& message : *messages) {
        if (!message.is_object() || message.value("role", "") != "user") continue;
        const auto content = message.find("content");
        if (content == message.end()) continue;
        if (content->is_string()) texts.push_back(content->get<std::string>());
        // String content was taken just above and leaves here; only an array goes on to its
        // blocks.
        if (!content->is_array()) continue;
        for (const Json& block : *content) {
            if (block.is_object() && block.value("type", "") == "text" && block.contains("text")) {
                texts.push_back(block["text"].get<std::string>());
            }
        }
    }
    return texts;
}

bool ModelApi::is_conversation(const Json& request) {
    const auto tools = request.find("tools");
    return request.value("path", "") == "/v1/messages" && tools != request.end() && tools->is_array() && !tools->empty();
}

bool ModelApi::has_user_text(const Json& request, const std::string& text) {
    if (!is_conversation(request)) return false;
    // The text has to lie within one message or block; a text split over two of them is not found.
    for (const std::string& said : user_texts(request)) {
        if (said.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace zembrel::testing
