/*
 * Builds the Settings from environment variables and works out a pane's role, which read_settings
 * then uses to pick per-role variables. Small readers do the parsing: text comes through env,
 * numbers through one checked template, and the mode and model list through their own parsers. An
 * unset variable and an empty one count as the same thing and leave the default in place. A
 * malformed number or mode throws std::invalid_argument, so the caller gets either a complete
 * Settings or none.
 */
#include "settings.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace fake_agent {

namespace {

std::string env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
}

// The per-role variable when the role has one set, else the plain one.
std::string env_for_role(const std::string& name, const std::string& role) {
    // With name FAKE_AGENT_MODE and role "abc" this looks up FAKE_AGENT_MODE_abc. An empty
    // per-role variable falls through to the plain one, so it cannot be used to blank it.
    if (!role.empty()) {
        if (std::string value = env(name + "_" + role); !value.empty()) return value;
    }
    return env(name);
}

// A non-negative number from the environment, `fallback` when the variable is empty.
template <typename Number>
Number number(const std::string& name, Number fallback, const char* what) {
    const std::string text = env(name);
    if (text.empty()) return fallback;
    // Holds how many characters the parse consumed, which must be the whole text. "3s" consumes 1
    // of 2 and is rejected; "abc" makes the parser throw, which leaves 0, and as the text is not
    // empty here that never matches its size.
    std::size_t used = 0;
    Number value{};
    try {
        // Whole numbers go through stoll, so a count of "1.5" stops at the dot, 1 of 3 characters
        // consumed, and is refused instead of being rounded.
        if constexpr (std::is_floating_point_v<Number>) {
            value = std::stod(text, &used);
        } else {
            value = std::stoll(text, &used);
        }
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 0) throw std::invalid_argument(name + " is not " + what + ": " + text);
    return value;
}

double seconds(const std::string& name, double fallback) { return number(name, fallback, "a number of seconds"); }

std::int64_t count(const std::string& name, std::int64_t fallback) { return number(name, fallback, "a count"); }

bool is_role(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < 'a' || c > 'z') return false;
    }
    return true;
}

Mode mode_from(const std::string& text) {
    if (text.empty() || text == "normal") return Mode::normal;
    if (text == "never-ready") return Mode::never_ready;
    if (text == "ignore-enter") return Mode::ignore_enter;
    throw std::invalid_argument("FAKE_AGENT_MODE is none of normal, never-ready, ignore-enter: " + text);
}

// The kind matters only when no list is given.
std::vector<std::string> models_from(const std::string& text, AgentKind kind) {
    if (text.empty()) {
        if (kind == AgentKind::codex) return {"gpt-5.5", "gpt-5.6-terra"};
        return {"composer-2.5", "claude-sonnet-5-thinking-medium", "claude-opus-5-thinking-high"};
    }
    std::vector<std::string> models;
    std::string model;
    // The added comma flushes the last name. Empty pieces are skipped, so "a,,b" gives a and b;
    // blanks around a name stay part of it.
    for (char c : text + ",") {
        if (c != ',') {
            model += c;
        } else if (!model.empty()) {
            models.push_back(model);
            model.clear();
        }
    }
    return models;
}

}  // namespace

std::string pane_role(const std::optional<std::string>& session_name) {
    const std::string from_env = env("ZEMBREL_ROLE");
    // A set ZEMBREL_ROLE decides alone: when it is no valid role the result is empty, and the
    // session name is not tried.
    if (!from_env.empty()) return is_role(from_env) ? from_env : std::string();
    if (!session_name) return "";
    const auto dash = session_name->rfind('-');
    // "run-abc" gives "abc", a name without a dash is taken whole, and "run-2" gives no role
    // because of the digit.
    const std::string tail = dash == std::string::npos ? *session_name : session_name->substr(dash + 1);
    return is_role(tail) ? tail : std::string();
}

Settings read_settings(AgentKind kind, const std::string& role) {
    Settings s;
    s.role = role;
    s.marker_dir = env("ZEMBREL_MARKER_DIR");
    s.mode = mode_from(env_for_role("FAKE_AGENT_MODE", s.role));
    s.busy_seconds = seconds("FAKE_AGENT_BUSY_SECONDS", s.busy_seconds);
    // The variable's name is chosen here, not its value, so that an error from the number parser
    // names the variable that was really read. The same goes for the two counts below.
    const std::string role_ready_delay = "FAKE_AGENT_READY_DELAY_" + s.role;
    s.ready_delay = seconds(!s.role.empty() && !env(role_ready_delay).empty() ? role_ready_delay : "FAKE_AGENT_READY_DELAY",
                            s.ready_delay);
    const std::string role_ignore_enters = "FAKE_AGENT_IGNORE_ENTERS_" + s.role;
    s.ignore_enters =
        count(!s.role.empty() && !env(role_ignore_enters).empty() ? role_ignore_enters : "FAKE_AGENT_IGNORE_ENTERS", 0);
    const std::string role_lose_pastes = "FAKE_AGENT_LOSE_PASTES_" + s.role;
    s.lose_pastes = count(!s.role.empty() && !env(role_lose_pastes).empty() ? role_lose_pastes : "FAKE_AGENT_LOSE_PASTES", 0);
    s.interrupt_restores = env("FAKE_AGENT_INTERRUPT_RESTORES") == "1";
    s.full_screen = env("FAKE_AGENT_FULL_SCREEN") == "1";
    s.hook_timeout = seconds("FAKE_AGENT_HOOK_TIMEOUT", s.hook_timeout);
    s.max_stop_blocks = static_cast<int>(count("FAKE_AGENT_MAX_STOP_BLOCKS", s.max_stop_blocks));
    s.log_path = env("FAKE_AGENT_LOG");
    s.script = env_for_role("FAKE_AGENT_SCRIPT", s.role);
    s.models = models_from(env("FAKE_AGENT_MODELS"), kind);
    s.default_model = env("FAKE_AGENT_MODEL");
    if (s.default_model.empty()) {
        s.default_model = kind == AgentKind::claude ? "claude-fake-1" : kind == AgentKind::codex ? "gpt-fake" : "composer-fake";
    }
    return s;
}

}  // namespace fake_agent
