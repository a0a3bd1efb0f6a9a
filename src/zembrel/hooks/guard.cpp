#include "zembrel/hooks/guard.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <ostream>
#include <set>
#include <utility>

#include "zembrel/backends/common/pane_env.hpp"
#include "zembrel/agents/claude.hpp"
#include "zembrel/agents/registry.hpp"
#include "zembrel/config/config.hpp"
#include "zembrel/config/tables.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/state/journal_fold.hpp"
#include "zembrel/state/markers.hpp"
#include "zembrel/state/pipeline.hpp"
#include "zembrel/state/store.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/paths.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::hooks::guard {

namespace {

bool known(const std::optional<std::string>& value) { return value && !value->empty(); }

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

template <class Names>
bool contains(const Names& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// `text` with each placeholder replaced by its value in one pass, so a value that happens to
// hold a placeholder's spelling is never substituted again.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        for (const auto& [placeholder, value] : values) {
            if (text.substr(at).starts_with(placeholder)) {
                out += value;
                at += placeholder.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

// True when the absolute, normalised `path` is `dir` or lies below it.
bool inside(std::string_view path, std::string_view dir) {
    if (path == dir) return true;
    std::string prefix(dir);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    return path.starts_with(prefix);
}

// ASCII letters lowered: every name the rules compare with is ASCII.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_markdown(std::string_view normalized) {
    const std::string lowered = lower(normalized);
    return lowered.ends_with(".md") || lowered.ends_with(".markdown");
}

bool has_marker_dir_segment(std::string_view normalized) {
    std::string wrapped = "/" + pyfmt::strip(normalized, "/") + "/";
    return wrapped.find(MARKER_DIR_SEGMENT) != std::string::npos;
}

// Inside the tool's state home, by its configured path or by where that resolves. The markers
// and notes the roles are told to write live there, wherever ZEMBREL_STATE_HOME puts it.
bool in_state_home(std::string_view absolute) {
    const std::string home = paths::normpath(state::state_home());
    return inside(absolute, home) || inside(absolute, paths::realpath(home));
}

// The rule a read-only role's file must pass, for an absolute, normalised path.
bool allowed_target(std::string_view absolute) {
    return has_marker_dir_segment(absolute) || in_state_home(absolute) || is_markdown(absolute);
}

bool is_test_file(std::string_view basename) {
    return (basename.starts_with("test_") && basename.ends_with(".py")) || basename.ends_with("_test.py");
}

// True when a component of `relative` (split at "/", lower-cased) names a test or scratch folder.
bool has_test_or_scratch_part(std::string_view relative) {
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string part = lower(relative.substr(start, end - start));
        if (part == "test" || part == "tests" || part == "scratch") return true;
        start = end + 1;
    }
    return false;
}

// The path as a read-only role's rule judges it: it must pass lexically, and where it resolves
// through symbolic links it must pass too. A path with no text is refused: a write tool always
// writes somewhere, and a target the guard cannot see is not one it can allow.
bool read_only_allows(std::string_view path, const std::optional<std::string>& root) {
    if (path.empty() || !is_allowed_path(path)) return false;
    const std::string normalized = paths::normpath(path);
    std::optional<std::string> target;
    if (paths::isabs(normalized)) {
        target = normalized;
    } else if (known(root)) {
        target = _resolve_against_root(*root, normalized);
    }
    if (!target) return true;
    const std::string real = paths::realpath(*target);
    return real == *target || allowed_target(real);
}

void journal_denial(const Where& where, std::string_view role, std::string_view detail, std::ostream& err) {
    if (!known(where.state_root)) return;
    try {
        state::journal::append_event_checked(
            *where.state_root, where.instance,
            {.role = std::string(role), .event = "guard_denied", .detail = std::string(detail)});
    } catch (const std::exception& error) {
        // The denial stands: a lost record must never turn a deny into an allow.
        err << "zembrel-guard: could not journal the denial: " << error.what() << '\n';
    }
}

std::optional<std::string> ask_user_denial(std::string_view role, std::string_view tool_name, const Where& where,
                                           std::ostream& err) {
    if (!state::is_canonical_role(role) || contains(state::DISPATCHER_ROLES, role)) return std::nullopt;
    const bool autonomous = known(where.state_root) ? state::think_active(*where.state_root, where.instance)
                                                    : environment(backends::common::ENV_THINK) == "1";
    if (!autonomous) return std::nullopt;
    journal_denial(where, role, tool_name, err);
    return fill(ASK_USER_DENIAL_TEMPLATE, {{"{role}", role}});
}

std::optional<std::string> read_only_denial(std::string_view role, const std::vector<std::string>& paths,
                                            const Where& where, std::ostream& err) {
    const auto denied = std::find_if(paths.begin(), paths.end(),
                                     [&](const std::string& path) { return !read_only_allows(path, where.root); });
    if (denied == paths.end()) return std::nullopt;
    const std::string next_action =
        known(where.state_root)
            ? "write " + state::done_marker_path(*where.state_root, role, where.instance) +
                  " with `route: implementer` naming a note describing the change"
            : "write your role's `.done` marker with `route: implementer` naming a note describing the change";
    journal_denial(where, role, *denied, err);
    return fill(READ_ONLY_DENIAL_TEMPLATE, {{"{role}", role}, {"{path}", *denied}, {"{next_action}", next_action}});
}

std::optional<std::string> analyst_denial(std::string_view role, const std::vector<std::string>& paths,
                                          const Where& where, std::ostream& err) {
    const auto denied = std::find_if(paths.begin(), paths.end(), [&](const std::string& path) {
        return !_is_allowed_analyst_path(path, where.root);
    });
    if (denied == paths.end()) return std::nullopt;
    if (known(where.state_root)) _log_denial(*where.state_root, where.instance, role, *denied);
    journal_denial(where, role, *denied, err);
    return fill(ANALYST_DENIAL_TEMPLATE, {{"{path}", *denied}});
}

std::optional<std::string> implementer_denial(std::string_view role, const std::vector<std::string>& paths,
                                              const Where& where, std::ostream& err) {
    if (!known(where.root)) return std::nullopt;
    const std::optional<std::string> denied = _implementer_denied_path(paths, where);
    if (!denied) return std::nullopt;
    if (known(where.state_root)) _log_denial(*where.state_root, where.instance, role, *denied);
    journal_denial(where, role, *denied, err);
    return fill(IMPLEMENTER_DENIAL_TEMPLATE, {{"{path}", *denied}});
}

}  // namespace

Where Where::from_environment() {
    Where where;
    where.root = environment(backends::common::ENV_ROOT);
    where.state_root = backends::common::pane_state_root();
    where.instance = environment(backends::common::ENV_INSTANCE);
    if (where.instance && !where.instance->empty() && !state::is_valid_instance(*where.instance)) {
        // Such a name would leave the state directory; the session's state stays out of reach.
        where.state_root.reset();
        where.instance.reset();
    }
    return where;
}

bool is_allowed_path(std::string_view path) {
    if (path.empty()) return true;
    const std::string normalized = paths::normpath(path);
    if (has_marker_dir_segment(normalized)) return true;
    if (paths::isabs(normalized) && in_state_home(normalized)) return true;
    return is_markdown(normalized);
}

bool _is_allowed_analyst_path(std::string_view path, const std::optional<std::string>& root) {
    if (path.empty()) return true;
    const std::string normalized = paths::normpath(path);
    if (!known(root)) {
        // Nothing to measure the project by: the path's own text decides.
        return is_allowed_path(path) || is_test_file(paths::basename(normalized)) ||
               has_test_or_scratch_part(normalized);
    }
    // Judged where the write lands: outside the project anything goes; inside it, only the part
    // below the project root counts, so a project that itself lies under a "tests" folder does
    // not open every file.
    const std::string real = paths::realpath(_resolve_against_root(*root, normalized));
    const std::string real_root = paths::realpath(*root);
    if (!inside(real, real_root)) return true;
    const std::string_view below = real == real_root ? std::string_view() : std::string_view(real).substr(
                                                                                real_root.size() + (real_root == "/" ? 0 : 1));
    return allowed_target(real) || is_test_file(paths::basename(real)) || has_test_or_scratch_part(below);
}

std::string _resolve_against_root(std::string_view root, std::string_view path) {
    if (paths::isabs(path)) return paths::normpath(path);
    std::string joined(root);
    if (!joined.ends_with('/')) joined += '/';
    joined += path;
    return paths::normpath(joined);
}

std::set<std::string> _implementer_own_artifacts(const Where& where) {
    std::set<std::string> own;
    if (!known(where.root) || !known(where.state_root)) return own;
    std::set<std::string> seen;
    for (const state::journal::Entry& entry : state::journal::read_journal(*where.state_root, where.instance)) {
        if (entry.event != "handoff") continue;
        const std::optional<std::string> artifact = state::journal::artifact_from_detail(entry.detail);
        if (!artifact) continue;
        const std::string real = paths::realpath(_resolve_against_root(*where.root, *artifact));
        if (!seen.insert(real).second) continue;
        if (entry.dispatched_by == "implementer" && entry.detail->starts_with("done:")) own.insert(real);
    }
    return own;
}

std::optional<std::string> _implementer_denied_path(const std::vector<std::string>& paths, const Where& where) {
    if (!known(where.root)) return std::nullopt;
    const std::string& root = *where.root;
    std::set<std::string> provenance;
    if (known(where.state_root)) {
        for (const std::string& artifact :
             state::named_artifact_paths(*where.state_root, where.instance, "implementer")) {
            provenance.insert(_resolve_against_root(root, artifact));
        }
    }
    std::vector<std::string> design_paths;
    try {
        design_paths = config::load_implementer_design_paths(root);
    } catch (const InvalidValue&) {
        // A broken config.toml leaves the design paths unprotected; the artifacts still are.
    }
    if (provenance.empty() && design_paths.empty()) return std::nullopt;

    // The same files where they resolve, so a link to a protected file protects nothing less.
    std::set<std::string> real_provenance;
    for (const std::string& path : provenance) real_provenance.insert(paths::realpath(path));
    std::vector<std::string> real_design;
    for (const std::string& path : design_paths) real_design.push_back(paths::realpath(path));

    // Read only when a write meets a named artifact: most writes never need the journal.
    std::optional<std::set<std::string>> own;
    for (const std::string& entry : paths) {
        if (entry.empty()) continue;
        const std::string resolved = _resolve_against_root(root, entry);
        const std::string real = paths::realpath(resolved);
        if (provenance.contains(resolved) || real_provenance.contains(real)) {
            // Another role's marker may name the implementer's own report only to pass it on (a
            // dispatcher sending it to the reviewer after a budget escalation): it stays the
            // implementer's to revise.
            if (!own) own = _implementer_own_artifacts(where);
            if (!own->contains(real)) return entry;
        }
        for (std::size_t i = 0; i < design_paths.size(); ++i) {
            if (inside(resolved, design_paths[i]) || inside(real, real_design[i])) return entry;
        }
    }
    return std::nullopt;
}

void _log_denial(std::string_view state_root, const state::Instance& instance, std::string_view role,
                 std::string_view path) {
    try {
        // Owner-only, like everything under the state home.
        state::append_state_record(state::guard_denials_path(state_root, instance), "{\"role\": " + json_out::quote(role) + ", \"path\": " + json_out::quote(path) +
                                         ", \"ts\": " + pyfmt::float_repr(clock::real().wall()) + "}\n");
    } catch (const std::exception&) {
        // The log only counts denials; the denial itself goes on without it.
    }
}

std::unique_ptr<agents::Agent> _resolve_agent() {
    try {
        return agents::get_agent();
    } catch (const InvalidValue&) {
        return std::make_unique<agents::ClaudeAgent>();
    }
}

std::optional<std::string> decide(const Json& payload, const std::optional<std::string>& role, const Where& where,
                                  std::ostream& err) {
    if (!known(role)) return std::nullopt;
    const std::unique_ptr<agents::Agent> agent = _resolve_agent();
    if (!payload.is_object()) throw InvalidValue("the hook input is not a JSON object");
    // A tool that is not named matches no rule.
    const auto name = payload.find("tool_name");
    if (name == payload.end() || !name->is_string()) return std::nullopt;
    const std::string& tool_name = name->get_ref<const std::string&>();

    if (agent->ask_user_tools().contains(tool_name)) return ask_user_denial(*role, tool_name, where, err);
    const bool read_only = contains(config::READ_ONLY_ROLES, *role);
    if (!read_only && *role != "implementer" && *role != "analyst") return std::nullopt;
    if (!agent->write_tools().contains(tool_name)) return std::nullopt;

    const auto input = payload.find("tool_input");
    const Json tool_input = input == payload.end() || json_values::is_empty(*input) ? Json::object() : *input;
    const std::vector<std::string> paths = agent->write_paths(tool_input);
    if (read_only) return read_only_denial(*role, paths, where, err);
    if (*role == "analyst") return analyst_denial(*role, paths, where, err);
    return implementer_denial(*role, paths, where, err);
}

}  // namespace zembrel::hooks::guard
