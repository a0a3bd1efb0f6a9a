/*
 * Builds the blocks of templates.toml as plain text and inserts those the file lacks. Each ensure_
 * function hands seed a block builder, a placement and a presence test; the parsed document serves
 * only that test, while the insertion works on the raw text, so the user's comments and layout
 * survive. Blocks placed in front stack up: the one seeded last ends up on top.
 * migrate_role_commands is separate and edits the raw text without parsing it.
 */
#include "zembrel/config/seed.hpp"

#include <algorithm>
#include <functional>

#include "zembrel/config/tables.hpp"
#include "zembrel/config/toml.hpp"
#include "zembrel/config/writer.hpp"
#include "zembrel/support/errors.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/toml_edit.hpp"

namespace zembrel::config {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file. Each line has to start with "#", since the text is
// put in front of real TOML.
const std::string_view PREAMBLE_HEADER =
    "# zembrel pane configuration.\n"
    "#\n"
    "# A pane's command is assembled as:\n"
    "#     <agents.X.command> <agents.X.tiers[tier]> <agents.X.common>\n"
    "# where `tier` comes from [roles] below.\n"
    "#\n"
    "# Four tiers, named for what they buy:\n"
    "#   max      analyst alone: the configuration that worked - this agent's\n"
    "#            highest reasoning effort, for the one role permitted to run\n"
    "#            an experiment\n"
    "#   deep     reasoning-heavy: design, decomposition, judgement\n"
    "#   standard competent execution at sane cost\n"
    "#   light    high-volume reading, low judgement\n"
    "#\n"
    "# Five override levels, coarsest to finest; the finest match wins:\n"
    "#   1. [roles]                     which tier a role gets, on every agent\n"
    "#   2. [agents.<a>.tiers]          what a tier means for one agent\n"
    "#   3. [agents.<a>.roles]          one role's tier, on one agent only\n"
    "#   3.5 session tier: override      a --saver dispatch's per-item tier\n"
    "#   4. [agents.<a>] command/common the binary and the flags every role gets\n"
    "#   5. [templates.<t>.commands]    a full literal command for one role\n"
    "#\n"
    "# Which agent runs is separate: --agent, ZEMBREL_AGENT, or\n"
    "# [agent] default in config.toml. Change any of this with\n"
    "#   zembrel config set roles.reviewer deep\n";

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string lines_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A key as long as `width` or longer is returned unchanged; the comparison also keeps the unsigned
// subtraction from wrapping round.
std::string padded(std::string_view key, std::size_t width) {
    std::string out(key);
    const std::size_t length = pyfmt::length(key);
    if (length < width) out.append(width - length, ' ');
    return out;
}

// The text parsed for a presence test; none when it does not parse.
std::optional<toml::table> parsed_or_none(const std::string& text) {
    try {
        return toml_edit::parse(text);
    } catch (const toml_edit::SyntaxError&) {
        // A syntax error is an expected answer here, which seed takes as a reason not to touch the
        // file.
        return std::nullopt;
    }
}

// Whatever value stands under the name counts as present, even one that is not a table.
bool has_template(const toml::table& doc, std::string_view name) {
    return value_at(table_at(&doc, {"templates"}), name) != nullptr;
}

}  // namespace

// The longest key sets the width for all: with `layout` (6) and `entry_role` (10), `layout` gets
// four spaces before " = ". Pairs keep the order they are given in.
std::vector<std::string> _aligned_table(const Pairs& pairs) {
    if (pairs.empty()) throw InvalidValue("an aligned table needs at least one key");
    std::size_t width = 0;
    for (const auto& [key, value] : pairs) width = std::max(width, pyfmt::length(key));
    std::vector<std::string> lines;
    for (const auto& [key, value] : pairs) lines.push_back(padded(key, width) + " = " + toml_edit::render_string(value));
    return lines;
}

std::string _template_toml(std::string_view name, std::string_view layout, const std::vector<std::string>& roles,
                           std::string_view entry_role) {
    Pairs pairs{{"layout", std::string(layout)}};
    if (!entry_role.empty()) pairs.emplace_back("entry_role", std::string(entry_role));
    // These are the lengths of `layout` and `entry_role`, the longest key in either case. The
    // roles line is padded by hand because _aligned_table writes only string values, so a longer
    // key added to `pairs` must change these numbers too.
    const std::size_t width = entry_role.empty() ? 6 : 10;
    std::vector<std::string> lines{"[templates." + std::string(name) + "]"};
    for (std::string& line : _aligned_table(pairs)) lines.push_back(std::move(line));
    lines.push_back(padded("roles", width) + " = " + toml_edit::render_string_array(roles));
    return lines_text(lines);
}

// The agents table has to come after the template's own keys: in TOML, a key written below its
// header would belong to it instead.
std::string _blend_template_toml(std::string_view secondary) {
    Pairs pins;
    for (const std::string_view role : BLEND_PINNED_ROLES) pins.emplace_back(role, secondary);
    return _template_toml("blend", "main_left_grid_right", {BLEND_ROLES.begin(), BLEND_ROLES.end()}, "researcher") +
           "\n[templates.blend.agents]\n" + lines_text(_aligned_table(pins));
}

std::string _roles_toml() {
    Pairs pairs;
    for (const RoleTier& entry : ROLE_TIERS) pairs.emplace_back(entry.role, entry.tier);
    return "[roles]\n" + lines_text(_aligned_table(pairs));
}

// The name goes into the headers unquoted, so it must be valid as a bare TOML key. For claude the
// tier flags come from the model manifest, so the block can differ from one manifest to another.
std::string _agent_toml(std::string_view name) {
    const AgentDefaults* defaults = agent_defaults(name);
    const std::optional<TierRow> row = tiers_row(name);
    if (defaults == nullptr || !row) throw MissingKey(std::string(name));
    Pairs programs{{"command", std::string(defaults->command)}};
    // An agent without common flags gets no `common` line rather than an empty string.
    if (!defaults->common.empty()) programs.emplace_back("common", defaults->common);
    const std::string header = "[agents." + std::string(name);
    return header + "]\n" + lines_text(_aligned_table(programs)) + "\n" + header + ".tiers]\n" +
           lines_text(_aligned_table(*row));
}

std::string preamble_toml() { return std::string(PREAMBLE_HEADER) + "\n" + _roles_toml(); }

std::string default_template_toml() {
    return _template_toml("default", "default_main_left_grid_right", {DEFAULT_ROLES.begin(), DEFAULT_ROLES.end()},
                          "chief");
}

// Works on quoted strings wherever they stand, including inside comments.
bool migrate_role_commands(const std::optional<std::string>& path) {
    const std::string file = path.value_or(user_templates_path());
    return config::writer::update_text(
        file,
        [](const std::optional<std::string>& old) -> std::optional<std::string> {
            // Returning none tells update_text to write nothing, so a missing file is not created.
            if (!old) return std::nullopt;
            std::string text = *old;
            auto replace_all = [&text](const std::string& from, const std::string& to) {
                // The search resumes after the inserted text, so a replacement is not scanned
                // again and the loop ends even if it contained `from`.
                for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
                    text.replace(at, from.size(), to);
                }
            };
            for (const auto& [retired, current] : legacy_role_commands()) {
                // The rendered string brings its own quotes, which is why the search text includes
                // them as well. Matching the closing quote also protects longer values:
                // "zembrel-reviewer-2" is not taken for "zembrel-reviewer".
                const std::string replacement = toml_edit::render_string(current);
                replace_all("\"" + retired + "\"", replacement);
                replace_all("'" + retired + "'", replacement);
            }
            return text;
        },
        {.backup = true});
}

namespace {

enum class Placement { front, end };

// Writes the block made by `block` into `file` unless the parsed file already `has` it: a missing
// file is created with it, an existing one gets it in front or at the end. A file that is not
// TOML is left alone. True when it wrote.
bool seed(const std::string& file, const std::function<std::string()>& block, Placement placement,
          const std::function<bool(const toml::table&)>& has) {
    // The presence test and the write happen under the file's lock: two processes seeding at
    // once write the block once.
    try {
        return config::writer::update_text(file, [&](const std::optional<std::string>& old) -> std::optional<std::string> {
            // The builder runs only when the block is really needed, here or in the insertion
            // below; a file that already has it costs one parse.
            if (!old) return block();
            const std::optional<toml::table> doc = parsed_or_none(*old);
            // Both cases leave the file alone: a text that cannot be parsed cannot be tested for
            // the block, and a second copy of a table would make the TOML invalid.
            if (!doc || has(*doc)) return std::nullopt;
            return placement == Placement::front ? config::writer::with_block_before(block(), *old)
                                                 : config::writer::with_block_after(*old, block());
        });
    } catch (const InvalidValue&) {
        return false;  // not UTF-8 text, so not TOML either: left alone
    }
}

}  // namespace

bool ensure_default_template_seeded(const std::optional<std::string>& path) {
    return seed(path.value_or(user_templates_path()), default_template_toml, Placement::front,
                [](const toml::table& doc) { return has_template(doc, "default"); });
}

bool ensure_blend_template_seeded(const std::vector<std::string>& installed, const std::optional<std::string>& path,
                                  const std::optional<std::string>& config_file) {
    // A blend needs two agents, so a single one ends here before any configuration is read.
    if (installed.size() < 2) return false;
    std::string primary;
    try {
        // Detection is passed in so that the primary is chosen from the same list as the
        // secondary.
        primary = load_agent({.path = config_file, .detected = installed});
    } catch (const InvalidValue&) {
        return false;  // no primary agent to blend with
    }
    // The first entry that differs from the primary: {claude, codex} with primary codex gives
    // claude. If the configured primary is not in the list, the first entry is taken.
    const auto secondary =
        std::find_if(installed.begin(), installed.end(), [&](const std::string& name) { return name != primary; });
    // Reached only when every entry equals the primary, that is, when the list repeats one name.
    if (secondary == installed.end()) return false;
    return seed(
        path.value_or(user_templates_path()), [&] { return _blend_template_toml(*secondary); }, Placement::end,
        [](const toml::table& doc) { return has_template(doc, "blend"); });
}

// The test looks for the `roles` key, not for the comment lines, so a file with its own [roles]
// table does not get the explanatory header.
bool ensure_preamble_seeded(const std::optional<std::string>& path) {
    return seed(path.value_or(user_templates_path()), preamble_toml, Placement::front,
                [](const toml::table& doc) { return doc.contains("roles"); });
}

// A partial entry the user wrote, such as [agents.codex] with only a command, counts as present
// and is not completed with tiers.
bool ensure_agent_seeded(std::string_view name, const std::optional<std::string>& path) {
    return seed(
        path.value_or(user_templates_path()), [&] { return _agent_toml(name); }, Placement::end,
        [&](const toml::table& doc) { return value_at(table_at(&doc, {"agents"}), name) != nullptr; });
}

}  // namespace zembrel::config
