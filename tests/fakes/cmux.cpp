// A stand-in for the `cmux` command-line tool of the cmux terminal application (a macOS program
// this machine lacks), written from what the tool's cmux backend expects of it: the command
// lines below, "OK <ref>" answers for what it creates, and the JSON of its three listings.
//
// Its world (workspaces, their panes and surfaces, titles, what was typed, notices) lives in a
// state file, $ZEMBREL_FAKE_CMUX_STATE (default $HOME/.fake-cmux.json), changed under a flock, so
// every process of a test (the tool, hooks in panes, the test itself) sees one application.
//
// Every run appends {"program": "cmux", "args": [...], "pid": N} to $ZEMBREL_FAKE_LOG (when set). Then,
// when ZEMBREL_FAKE_CMUX_WHEN is unset or equals one of the arguments:
//   ZEMBREL_FAKE_CMUX_HOLD    a path: wait first until something exists there (gate.hpp)
//   ZEMBREL_FAKE_CMUX_DELAY   seconds to sleep first (a hanging cmux)
//   ZEMBREL_FAKE_CMUX_EXIT    exit with this status after printing the two texts below, doing
//                             nothing (a refusing cmux)
//   ZEMBREL_FAKE_CMUX_STDOUT  without _EXIT: print this instead of the answer and do nothing (an
//   ZEMBREL_FAKE_CMUX_STDERR  oddly answering cmux, or one that ignores e.g. resizes)
//
// Socket access: the world serves every caller while its access mode is "automation", the mode
// it starts with ($ZEMBREL_FAKE_CMUX_SOCKET_MODE when set: "cmuxOnly" is the real application's
// default). In any other mode every command but `reload-config` exits 1 with "Error: Access
// denied - only processes started inside cmux can connect" (the stand-in runs no process of its
// own, so no caller is inside it). `reload-config` reads automation.socketControlMode from
// $XDG_CONFIG_HOME/cmux/cmux.json (else ~/.config/cmux/cmux.json; "cmuxOnly" when missing) as
// the world's mode; a file that is no JSON object exits 1.
//
// Two kinds of world, chosen when the state file is created: plain, where the surfaces are
// records (what `send` types is appended to "typed", the keys of `send-key` to "keys";
// `capture-pane` answers a surface's "screen", which a test may write into the state file, else
// "$", a shell's prompt), and tmux-backed (ZEMBREL_FAKE_CMUX_TMUX=1 at that
// moment), where each workspace is a session and each surface a pane of a real tmux server on
// the sandbox's default socket, so programs run inside and `send` types into them. A socket
// outside the sandbox ($ZEMBREL_TEST_SANDBOX) is refused before tmux is run on it. `send`
// interprets the escapes backslash-n and backslash-r as Enter and backslash-t as Tab, wherever
// they stand; other backslashes are typed as they are.
//
// Commands (each option one argument; "--" ends the options):
//   ping | capabilities | reload-config
//   workspace create --cwd DIR [--focus false] | workspace select REF | workspace close REF
//   rpc workspace.list | rpc surface.list PARAMS | rpc pane.list PARAMS   (PARAMS: {"workspace_id": ID})
//   new-split right|down --workspace W --surface S        -> OK <surface> <pane>
//   resize-pane --pane P -L|-R|-U|-D --amount POINTS --workspace W
//   rename-tab --workspace W --surface S -- TITLE | rename-workspace --workspace W -- TITLE
//   focus-pane --workspace W --pane P
//   send --workspace W --surface S -- TEXT | send-key --workspace W --surface S KEY
//   close-surface --workspace W --surface S         (a pane left without surfaces goes with it)
//   capture-pane --workspace W --surface S --lines N
//   notify --title T [--body B] [--workspace W]
// An unknown ref or command exits 1 with "Error: ..." on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/process.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The nominal window and cell of a plain world, in cells and points.
constexpr int WINDOW_COLUMNS = 160;
constexpr int WINDOW_ROWS = 48;
constexpr double CELL_WIDTH_POINTS = 7.0;
constexpr double CELL_HEIGHT_POINTS = 14.0;

struct Failure {
    std::string message;
};

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

void write_out(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void record(const std::vector<std::string>& args) {
    const std::string log = env_or("ZEMBREL_FAKE_LOG", "");
    if (log.empty()) return;
    // The pid lets a test tell that a killed command was also reaped.
    nlohmann::json line{{"program", "cmux"}, {"args", args}, {"pid", ::getpid()}};
    if (const char* terminal = std::getenv("ZEMBREL_TERMINAL"); terminal != nullptr && *terminal) line["terminal"] = terminal;
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_out(fd, line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n");
    ::close(fd);
}

// ---- the command line -------------------------------------------------------------------------

struct Command {
    std::vector<std::string> words;               // positional words, in order
    std::map<std::string, std::string> options;  // --name value
    std::vector<std::string> flags;               // -L and the like
    std::optional<std::string> text;              // what follows "--"

    std::string option(const std::string& name) const {
        const auto found = options.find(name);
        if (found == options.end()) throw Failure{"missing --" + name};
        return found->second;
    }
};

Command parse(const std::vector<std::string>& args) {
    Command command;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            std::string rest;
            for (std::size_t j = i + 1; j < args.size(); ++j) rest += (j > i + 1 ? " " : "") + args[j];
            command.text = rest;
            break;
        }
        if (arg.size() > 2 && arg.starts_with("--")) {
            if (i + 1 >= args.size()) throw Failure{"option " + arg + " needs a value"};
            command.options[arg.substr(2)] = args[++i];
        } else if (arg.size() == 2 && arg[0] == '-') {
            command.flags.push_back(arg);
        } else {
            command.words.push_back(arg);
        }
    }
    return command;
}

// ---- tmux, for the tmux-backed world ----------------------------------------------------------

// The world's socket, when it lies in the test's sandbox. A tmux client given a path where no
// server runs takes the path over (it unlinks what is there and starts a server), so a path nobody
// made for this test never reaches tmux: the default socket of a TMUX_TMPDIR the sandbox did not
// set (or of none), or whatever the state file names (the machine's /dev/null, say).
std::string sandbox_socket(const Json& world) {
    const std::string socket = world["socket"].get<std::string>();
    const std::string sandbox = env_or("ZEMBREL_TEST_SANDBOX", "");
    const std::string normal = std::filesystem::path(socket).lexically_normal().string();
    if (sandbox.empty() || sandbox.front() != '/' || !normal.starts_with(sandbox + "/")) {
        throw Failure{"refusing to run tmux on the socket '" + socket +
                      "': it is not in the test's sandbox ($ZEMBREL_TEST_SANDBOX)"};
    }
    return normal;
}

std::string tmux(const Json& world, std::vector<std::string> words) {
    std::vector<std::string> argv{env_or("ZEMBREL_FAKE_TMUX_REAL", "/usr/bin/tmux"), "-S", sandbox_socket(world)};
    argv.insert(argv.end(), words.begin(), words.end());
    const zembrel::process::RunResult result = zembrel::process::run(argv, {.timeout = 10.0});
    if (result.returncode != 0) throw Failure{"tmux: " + result.err};
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string default_socket() {
    return env_or("TMUX_TMPDIR", "/tmp") + "/tmux-" + std::to_string(::getuid()) + "/default";
}

// ---- the world --------------------------------------------------------------------------------

std::string next_ref(Json& world, const std::string& kind) {
    const int n = world["next"].get<int>() + 1;
    world["next"] = n;
    return kind + ":" + std::to_string(n);
}

Json& workspace_by(Json& world, const std::string& key, const std::string& value) {
    for (Json& workspace : world["workspaces"]) {
        if (workspace[key] == value) return workspace;
    }
    throw Failure{"workspace not found: " + value};
}

Json& surface_by(Json& workspace, const std::string& ref) {
    for (Json& surface : workspace["surfaces"]) {
        if (surface["ref"] == ref) return surface;
    }
    throw Failure{"surface not found: " + ref};
}

Json& pane_by(Json& workspace, const std::string& ref) {
    for (Json& pane : workspace["panes"]) {
        if (pane["ref"] == ref) return pane;
    }
    throw Failure{"pane not found: " + ref};
}

Json& workspace_of_params(Json& world, const std::string& params) {
    const Json parsed = Json::parse(params, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("workspace_id")) throw Failure{"bad params: " + params};
    return workspace_by(world, "id", parsed["workspace_id"].get<std::string>());
}

bool tmux_backed(const Json& world) { return world.value("tmux", false); }

// The pane's tmux pane id in a tmux-backed world.
std::string tmux_pane(const Json& pane) { return pane["tmux_pane"].get<std::string>(); }

// Refreshes each pane's geometry from tmux (cells).
void read_tmux_geometry(const Json& world, Json& workspace) {
    const std::string rows = tmux(world, {"list-panes", "-t", workspace["session"].get<std::string>(), "-F",
                                          "#{pane_id} #{pane_width} #{pane_height} #{pane_left} #{pane_top}"});
    std::size_t start = 0;
    while (start < rows.size()) {
        std::size_t end = rows.find('\n', start);
        if (end == std::string::npos) end = rows.size();
        char id[64];
        int w = 0, h = 0, x = 0, y = 0;
        if (std::sscanf(rows.substr(start, end - start).c_str(), "%63s %d %d %d %d", id, &w, &h, &x, &y) == 5) {
            for (Json& pane : workspace["panes"]) {
                if (pane["tmux_pane"] == id) {
                    pane["columns"] = w;
                    pane["rows"] = h;
                    pane["x"] = x;
                    pane["y"] = y;
                }
            }
        }
        start = end + 1;
    }
}

Json pane_list(const Json& world, Json& workspace) {
    if (tmux_backed(world)) read_tmux_geometry(world, workspace);
    Json panes = Json::array();
    int width = 0;
    int height = 0;
    for (const Json& pane : workspace["panes"]) {
        const int x = pane["x"], y = pane["y"], columns = pane["columns"], rows = pane["rows"];
        width = std::max(width, x + columns);
        height = std::max(height, y + rows);
        Json surfaces = Json::array();
        for (const Json& surface : workspace["surfaces"]) {
            if (surface["pane_ref"] == pane["ref"]) surfaces.push_back(surface["ref"]);
        }
        panes.push_back({{"ref", pane["ref"]},
                         {"columns", columns},
                         {"rows", rows},
                         {"pixel_frame",
                          {{"x", x * CELL_WIDTH_POINTS},
                           {"y", y * CELL_HEIGHT_POINTS},
                           {"width", columns * CELL_WIDTH_POINTS},
                           {"height", rows * CELL_HEIGHT_POINTS}}},
                         {"cell_width_points", CELL_WIDTH_POINTS},
                         {"cell_height_points", CELL_HEIGHT_POINTS},
                         {"surface_refs", surfaces}});
    }
    return {{"container_frame", {{"x", 0}, {"y", 0}, {"width", width * CELL_WIDTH_POINTS}, {"height", height * CELL_HEIGHT_POINTS}}},
            {"panes", panes}};
}

// Moves the border on the pane's side `flag` points (-L: its right border leftwards when it has a
// neighbour there, else its left border; as tmux does), in a plain world.
void resize_plain(Json& workspace, Json& pane, const std::string& flag, int cells) {
    const bool horizontal = flag == "-L" || flag == "-R";
    const char* pos = horizontal ? "x" : "y";
    const char* size = horizontal ? "columns" : "rows";
    const int start = pane[pos], end = start + pane[size].get<int>() + 1;
    bool neighbour_after = false;
    for (const Json& other : workspace["panes"]) neighbour_after = neighbour_after || other[pos].get<int>() == end;
    const int border = neighbour_after ? end : start;
    const int shift = (flag == "-L" || flag == "-U") ? -cells : cells;
    for (Json& other : workspace["panes"]) {
        const int o_start = other[pos], o_end = o_start + other[size].get<int>() + 1;
        if (o_end == border) other[size] = std::max(1, other[size].get<int>() + shift);
        if (o_start == border) {
            other[pos] = o_start + shift;
            other[size] = std::max(1, other[size].get<int>() - shift);
        }
    }
}

// Types `text` into the tmux pane, the escapes as their keys.
void type_into_tmux(const Json& world, const std::string& pane, const std::string& text) {
    std::string literal;
    const auto flush = [&] {
        if (!literal.empty()) tmux(world, {"send-keys", "-t", pane, "-l", "--", literal});
        literal.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r' || text[i + 1] == 't')) {
            flush();
            tmux(world, {"send-keys", "-t", pane, text[i + 1] == 't' ? "Tab" : "Enter"});
            ++i;
        } else {
            literal += text[i];
        }
    }
    flush();
}

std::string tmux_key(const std::string& key) {
    static const std::map<std::string, std::string> keys{
        {"enter", "Enter"}, {"return", "Enter"}, {"escape", "Escape"}, {"esc", "Escape"}, {"tab", "Tab"},
        {"backspace", "BSpace"}, {"up", "Up"}, {"down", "Down"}, {"left", "Left"}, {"right", "Right"},
        {"ctrl-c", "C-c"}, {"ctrl-u", "C-u"}, {"ctrl-d", "C-d"}};
    const auto found = keys.find(key);
    return found != keys.end() ? found->second : key;
}

Json new_world() {
    Json world{{"tmux", env_or("ZEMBREL_FAKE_CMUX_TMUX", "") == "1"}, {"next", 0}, {"workspaces", Json::array()},
               {"notifications", Json::array()}, {"socket_mode", env_or("ZEMBREL_FAKE_CMUX_SOCKET_MODE", "automation")}};
    if (tmux_backed(world)) world["socket"] = default_socket();
    return world;
}

// The socket access mode cmux.json sets; "cmuxOnly" when the file or the key is missing.
std::string configured_socket_mode() {
    const std::string xdg = env_or("XDG_CONFIG_HOME", "");
    const std::string base = xdg.empty() ? env_or("HOME", "/tmp") + "/.config" : xdg;
    const std::optional<std::string> text = zembrel::files::read_text(base + "/cmux/cmux.json");
    if (!text) return "cmuxOnly";
    const Json config = Json::parse(*text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) throw Failure{"cmux.json is not a JSON object"};
    const auto automation = config.find("automation");
    if (automation == config.end() || !automation->is_object()) return "cmuxOnly";
    return automation->value("socketControlMode", "cmuxOnly");
}

// Runs one command against the world; its standard output.
std::string act(Json& world, const std::vector<std::string>& args) {
    if (args.empty()) throw Failure{"no command"};
    const Command command = parse(args);
    const std::string& verb = args[0];
    const auto word = [&](std::size_t i) -> std::string {
        if (command.words.size() <= i) throw Failure{"missing argument"};
        return command.words[i];
    };

    if (verb == "reload-config") {
        world["socket_mode"] = configured_socket_mode();
        return "OK";
    }
    if (world.value("socket_mode", "automation") != "automation") {
        throw Failure{"Access denied - only processes started inside cmux can connect"};
    }
    if (verb == "ping") return "PONG";
    if (verb == "capabilities") return Json{{"version", "fake"}, {"tmux", tmux_backed(world)}}.dump();
    if (verb == "workspace") {
        const std::string sub = word(1);
        if (sub == "create") {
            const std::string cwd = command.option("cwd");
            const std::string ref = next_ref(world, "workspace");
            const int n = world["next"].get<int>();
            char id[64];
            std::snprintf(id, sizeof id, "5F3C0B2E-0000-4000-8000-%012d", n);
            Json pane{{"ref", next_ref(world, "pane")}, {"columns", WINDOW_COLUMNS}, {"rows", WINDOW_ROWS}, {"x", 0}, {"y", 0}};
            Json surface{{"ref", next_ref(world, "surface")}, {"title", cwd}, {"pane_ref", pane["ref"]}, {"typed", ""}};
            Json workspace{{"ref", ref}, {"id", id}, {"title", "Terminal"}, {"current_directory", cwd}};
            if (tmux_backed(world)) {
                const std::string session = "cmux-" + std::to_string(n);
                pane["tmux_pane"] = tmux(world, {"new-session", "-d", "-s", session, "-c", cwd, "-x", std::to_string(WINDOW_COLUMNS),
                                                 "-y", std::to_string(WINDOW_ROWS), "-P", "-F", "#{pane_id}"});
                workspace["session"] = session;
            }
            workspace["panes"] = Json::array({pane});
            workspace["surfaces"] = Json::array({surface});
            world["workspaces"].push_back(workspace);
            if (command.options.count("focus") == 0 || command.option("focus") != "false") world["selected"] = ref;
            return "OK " + ref;
        }
        if (sub == "select") {
            workspace_by(world, "ref", word(2));
            world["selected"] = word(2);
            return "OK";
        }
        if (sub == "close") {
            Json& workspace = workspace_by(world, "ref", word(2));
            if (tmux_backed(world)) tmux(world, {"kill-session", "-t", workspace["session"].get<std::string>()});
            Json kept = Json::array();
            for (const Json& each : world["workspaces"]) {
                if (each["ref"] != word(2)) kept.push_back(each);
            }
            world["workspaces"] = kept;
            return "OK";
        }
        throw Failure{"unknown workspace command " + sub};
    }
    if (verb == "rpc") {
        const std::string method = word(1);
        if (method == "workspace.list") {
            Json listed = Json::array();
            int index = 0;
            for (const Json& workspace : world["workspaces"]) {
                listed.push_back({{"ref", workspace["ref"]},
                                  {"id", workspace["id"]},
                                  {"index", index++},
                                  {"title", workspace["title"]},
                                  {"current_directory", workspace["current_directory"]},
                                  {"selected", world.value("selected", "") == workspace["ref"]}});
            }
            return Json{{"workspaces", listed}}.dump();
        }
        Json& workspace = workspace_of_params(world, word(2));
        if (method == "surface.list") {
            Json listed = Json::array();
            int index = 0;
            for (const Json& surface : workspace["surfaces"]) {
                listed.push_back({{"ref", surface["ref"]}, {"index", index++}, {"title", surface["title"]}, {"pane_ref", surface["pane_ref"]}});
            }
            return Json{{"surfaces", listed}}.dump();
        }
        if (method == "pane.list") return pane_list(world, workspace).dump();
        throw Failure{"unknown method " + method};
    }
    if (verb == "new-split") {
        const std::string direction = word(1);
        if (direction != "right" && direction != "down" && direction != "left" && direction != "up") throw Failure{"bad direction " + direction};
        Json& workspace = workspace_by(world, "ref", command.option("workspace"));
        Json& old_surface = surface_by(workspace, command.option("surface"));
        Json& old_pane = pane_by(workspace, old_surface["pane_ref"].get<std::string>());
        Json pane{{"ref", next_ref(world, "pane")}};
        const bool beside = direction == "right" || direction == "left";
        const char* size = beside ? "columns" : "rows";
        const char* pos = beside ? "x" : "y";
        const int whole = old_pane[size];
        const int kept = (whole - 1) / 2;  // one cell of border between the two
        pane["columns"] = old_pane["columns"];
        pane["rows"] = old_pane["rows"];
        pane["x"] = old_pane["x"];
        pane["y"] = old_pane["y"];
        pane[size] = whole - 1 - kept;
        pane[pos] = old_pane[pos].get<int>() + kept + 1;
        old_pane[size] = kept;
        if (tmux_backed(world)) {
            pane["tmux_pane"] = tmux(world, {"split-window", beside ? "-h" : "-v", "-d", "-t", tmux_pane(old_pane), "-c",
                                             workspace["current_directory"].get<std::string>(), "-P", "-F", "#{pane_id}"});
        }
        Json surface{{"ref", next_ref(world, "surface")}, {"title", "Terminal"}, {"pane_ref", pane["ref"]}, {"typed", ""}};
        workspace["panes"].push_back(pane);
        workspace["surfaces"].push_back(surface);
        return "OK " + surface["ref"].get<std::string>() + " " + pane["ref"].get<std::string>();
    }
    if (verb == "resize-pane") {
        Json& workspace = workspace_by(world, "ref", command.option("workspace"));
        Json& pane = pane_by(workspace, command.option("pane"));
        if (command.flags.size() != 1) throw Failure{"resize-pane needs one of -L -R -U -D"};
        const std::string flag = command.flags.front();
        const bool horizontal = flag == "-L" || flag == "-R";
        const int points = std::stoi(command.option("amount"));
        const int cells = std::max(1, static_cast<int>(std::lround(points / (horizontal ? CELL_WIDTH_POINTS : CELL_HEIGHT_POINTS))));
        if (tmux_backed(world)) {
            tmux(world, {"resize-pane", "-t", tmux_pane(pane), flag, std::to_string(cells)});
        } else {
            resize_plain(workspace, pane, flag, cells);
        }
        return "OK";
    }
    if (verb == "rename-tab") {
        Json& workspace = workspace_by(world, "ref", command.option("workspace"));
        surface_by(workspace, command.option("surface"))["title"] = command.text.value_or("");
        return "OK";
    }
    if (verb == "rename-workspace") {
        workspace_by(world, "ref", command.option("workspace"))["title"] = command.text.value_or("");
        return "OK";
    }
    if (verb == "focus-pane") {
        Json& workspace = workspace_by(world, "ref", command.option("workspace"));
        Json& pane = pane_by(workspace, command.option("pane"));
        if (tmux_backed(world)) tmux(world, {"select-pane", "-t", tmux_pane(pane)});
        workspace["focused"] = pane["ref"];
        return "OK";
    }
    if (verb == "send" || verb == "send-key" || verb == "capture-pane") {
        Json& workspace = workspace_by(world, "ref", command.option("workspace"));
        Json& surface = surface_by(workspace, command.option("surface"));
        Json& pane = pane_by(workspace, surface["pane_ref"].get<std::string>());
        if (verb == "send") {
            if (!command.text) throw Failure{"send needs -- TEXT"};
            surface["typed"] = surface["typed"].get<std::string>() + *command.text;
            if (tmux_backed(world)) type_into_tmux(world, tmux_pane(pane), *command.text);
            return "OK";
        }
        if (verb == "send-key") {
            const std::string key = word(1);
            if (!surface.contains("keys")) surface["keys"] = Json::array();
            surface["keys"].push_back(key);
            if (tmux_backed(world)) tmux(world, {"send-keys", "-t", tmux_pane(pane), tmux_key(key)});
            return "OK";
        }
        const int lines = std::stoi(command.option("lines"));
        // A fresh surface shows its shell's prompt until a test gives it a screen of its own.
        if (!tmux_backed(world)) return surface.value("screen", "$");
        return tmux(world, {"capture-pane", "-p", "-J", "-t", tmux_pane(pane), "-S", "-" + std::to_string(lines)});
    }
    if (verb == "close-surface") {
        Json& workspace = workspace_by(world, "ref", command.option("workspace"));
        const std::string pane_ref = surface_by(workspace, command.option("surface"))["pane_ref"];
        Json surfaces = Json::array();
        bool pane_kept = false;
        for (const Json& surface : workspace["surfaces"]) {
            if (surface["ref"] == command.option("surface")) continue;
            surfaces.push_back(surface);
            pane_kept = pane_kept || surface["pane_ref"] == pane_ref;
        }
        workspace["surfaces"] = surfaces;
        if (!pane_kept) {
            if (tmux_backed(world)) tmux(world, {"kill-pane", "-t", tmux_pane(pane_by(workspace, pane_ref))});
            Json panes = Json::array();
            for (const Json& pane : workspace["panes"]) {
                if (pane["ref"] != pane_ref) panes.push_back(pane);
            }
            workspace["panes"] = panes;
        }
        return "OK";
    }
    if (verb == "notify") {
        Json notice{{"title", command.option("title")}};
        if (command.options.count("body")) notice["body"] = command.option("body");
        if (command.options.count("workspace")) notice["workspace"] = command.option("workspace");
        world["notifications"].push_back(notice);
        return "OK";
    }
    throw Failure{"unknown command " + verb};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    record(args);

    bool applies = true;
    if (const char* when = std::getenv("ZEMBREL_FAKE_CMUX_WHEN")) {
        applies = std::find(args.begin(), args.end(), std::string(when)) != args.end();
    }
    if (applies) {
        if (const char* gate = std::getenv("ZEMBREL_FAKE_CMUX_HOLD")) zembrel::fakes::wait_at_gate(gate);
        if (const double delay = std::atof(env_or("ZEMBREL_FAKE_CMUX_DELAY", "0").c_str()); delay > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        }
        if (std::getenv("ZEMBREL_FAKE_CMUX_EXIT") != nullptr) {
            write_out(1, env_or("ZEMBREL_FAKE_CMUX_STDOUT", ""));
            write_out(2, env_or("ZEMBREL_FAKE_CMUX_STDERR", ""));
            return std::atoi(env_or("ZEMBREL_FAKE_CMUX_EXIT", "0").c_str());
        }
        if (std::getenv("ZEMBREL_FAKE_CMUX_STDOUT") != nullptr) {
            write_out(1, env_or("ZEMBREL_FAKE_CMUX_STDOUT", ""));
            return 0;
        }
    }

    const std::string path = env_or("ZEMBREL_FAKE_CMUX_STATE", env_or("HOME", "/tmp") + "/.fake-cmux.json");
    try {
        const std::optional<zembrel::files::FileLock> lock = zembrel::files::FileLock::acquire(path + ".lock");
        const std::optional<std::string> text = zembrel::files::read_text(path);
        Json world = text ? Json::parse(*text) : new_world();
        const std::string answer = act(world, args);
        zembrel::files::atomic_write(path, world.dump(2));
        write_out(1, answer + "\n");
        return 0;
    } catch (const Failure& failure) {
        write_out(2, "Error: " + failure.message + "\n");
        return 1;
    } catch (const std::exception& error) {
        write_out(2, std::string("Error: ") + error.what() + "\n");
        return 1;
    }
}
