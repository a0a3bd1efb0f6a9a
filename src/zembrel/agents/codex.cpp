/*
 * Drives Codex from the outside: it builds the command line and persona text, reads the input box
 * and usage-limit banner off captured screen text, and works out which files a patch call would
 * write. The screen side is plain text matching: the box is framed by shared helpers and then
 * checked against the known hint, and a banner's time goes through a short list of date forms. The
 * patch side turns a JSON tool input into text, then into paths, and falls back to a placeholder
 * so that a guard has something to judge. Hook work is passed on to codex_hooks, whose trust
 * answer also decides whether a read-only launch gets the sandbox option. Nothing is kept between
 * calls except the compiled patterns.
 */
#include "zembrel/agents/codex.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <array>
#include <ostream>

#include "zembrel/agents/codex_hooks.hpp"
#include "zembrel/agents/hooks.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/process.hpp"
#include "zembrel/support/pyfmt.hpp"
#include "zembrel/support/regex.hpp"
#include "zembrel/support/shlex.hpp"
#include "zembrel/support/tz.hpp"

namespace zembrel::agents {

namespace {

// The leading blank separates the sentence from the file name that prompt_prefix puts before it,
// and the trailing one separates it from the request that follows.
constexpr std::string_view PERSONA_SENTENCE =
    " completely. Adopt its responsibilities, workflow, constraints and output format exactly. Apply it to the "
    "following request: ";

const regex::Regex& usage_limit_re() {
    // A function-local static is compiled on the first call and reused by later ones.
    static const regex::Regex re("hit your usage limit", {.ignore_case = true});
    return re;
}

const regex::Regex& reset_at_re() {
    // The capture ends at a full stop or line feed, so "try again at Sep 25th, 2025 3:14 PM."
    // yields "Sep 25th, 2025 3:14 PM".
    static const regex::Regex re("try again at ([^\\n.]+)", {.ignore_case = true});
    return re;
}

const regex::Regex& ordinal_re() {
    // Group 1 holds the digits alone, so that a substitution can drop the suffix: "25th" becomes
    // "25".
    static const regex::Regex re("\\b(\\d{1,2})(st|nd|rd|th)\\b", {.ignore_case = true});
    return re;
}

// The four accepted forms of a reset time, in the order they are tried, as strptime reads them
// ("%b %d, %Y %I:%M %p", "%B %d, %Y %I:%M %p", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S"): a blank
// stands for any run of white space, and the whole text must match.
const std::array<regex::Regex, 4>& reset_time_formats() {
    // The forms share these pieces and their group names, so _parse_reset_time can read "year",
    // "day" and "minute" from whichever form matched. The last alternative takes a day padded with
    // a blank, as in " 5"; number() strips it.
    static constexpr std::string_view DAY = "(?<day>3[01]|[12][0-9]|0[1-9]|[1-9]| [1-9])";
    static constexpr std::string_view TIME12 = "(?<hour>1[0-2]|0[1-9]|[1-9]):(?<minute>[0-5][0-9]|[0-9])\\s+(?<ampm>am|pm)";
    static constexpr std::string_view DATE = "(?<year>[0-9]{4})-(?<month>1[0-2]|0[1-9]|[1-9])-" ;
    static const std::array<regex::Regex, 4> formats{
        regex::Regex("(?<month_name>jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)\\s+" + std::string(DAY) +
                         ",\\s+(?<year>[0-9]{4})\\s+" + std::string(TIME12),
                     {.ignore_case = true}),
        regex::Regex("(?<month_name>january|february|march|april|may|june|july|august|september|october|november|"
                     "december)\\s+" + std::string(DAY) + ",\\s+(?<year>[0-9]{4})\\s+" + std::string(TIME12),
                     {.ignore_case = true}),
        regex::Regex(std::string(DATE) + std::string(DAY) +
                         "\\s+(?<hour>2[0-3]|[0-1][0-9]|[0-9]):(?<minute>[0-5][0-9]|[0-9])",
                     {.ignore_case = true}),
        regex::Regex(std::string(DATE) + std::string(DAY) +
                         "T(?<hour>2[0-3]|[0-1][0-9]|[0-9]):(?<minute>[0-5][0-9]|[0-9]):(?<second>6[0-1]|[0-5][0-9]|[0-9])",
                     {.ignore_case = true}),
    };
    return formats;
}

// The pane's width as Codex's rules span it: the code points of the screen's lowest line of rule
// characters alone; 0 without one.
std::size_t rule_width(std::string_view screen) {
    static constexpr std::u32string_view RULE = U"\u2500";
    const std::vector<std::string> lines = pyfmt::splitlines(screen);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        // Decoding matters because the rule character takes three bytes in UTF-8: a rule of 40
        // columns is 120 bytes long but must count as 40.
        const std::u32string chars = pyfmt::decode_utf8(pyfmt::strip(*line));
        if (!chars.empty() && chars.find_first_not_of(RULE) == std::u32string::npos) return chars.size();
    }
    return 0;
}

// Whether `text` is the empty input's hint as Codex draws it in a pane `width` columns wide.
bool shows_hint(std::string_view text, std::size_t width) {
    if (text == CODEX_EMPTY_INPUT_HINT) return true;
    // Both values are unsigned, so the subtraction below would wrap around for a narrow pane. This
    // also covers the 0 that rule_width returns when the screen has no rule; only the whole hint
    // can match then.
    if (width <= CODEX_HINT_MARGIN) return false;
    // The hint is ASCII: a column is a byte.
    const std::string cut = pyfmt::strip(CODEX_EMPTY_INPUT_HINT.substr(0, width - CODEX_HINT_MARGIN));
    // With a width of 20, 17 columns remain and the cut is "Ask Codex to do a". With 19 the cut
    // ends in a blank, which is stripped because the caller strips the screen's text as well.
    return !cut.empty() && text == cut;
}

int month_number(std::string name) {
    static constexpr std::array<std::string_view, 12> MONTHS{"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};
    // Three letters tell the months apart, so short and full names share one table: "September"
    // becomes "sep", at index 8, which gives 9. A name outside the table would give 13.
    name = pyfmt::lower(name).substr(0, 3);
    return static_cast<int>(std::find(MONTHS.begin(), MONTHS.end(), name) - MONTHS.begin()) + 1;
}

int number(const regex::Match& match, std::string_view group) {
    // A group that does not parse as an integer counts as 0.
    return static_cast<int>(pyfmt::parse_int(pyfmt::strip(match.str(group))).value_or(0));
}

// Whether `word` is a sandbox option with its value in the same word: "--sandbox=<mode>",
// "-s<mode>" or "-s=<mode>" (Codex's parser reads all three).
bool attached_sandbox_option(std::string_view word) {
    // The length test keeps a bare "-s" out, since its value is the next word and
    // read_only_sandbox_command handles that case separately.
    return word.starts_with("--sandbox=") || (word.size() > 2 && word.starts_with("-s"));
}

}  // namespace

std::optional<double> _parse_reset_time(std::string_view raw) {
    // The suffix has to go first, because the patterns accept only digits for the day.
    std::string text = ordinal_re().sub(raw, "\\1");
    text = pyfmt::strip(text);
    while (text.ends_with('.')) text.pop_back();
    // The index carries meaning below: 0 and 1 are the forms with a month name and a 12-hour
    // clock, 2 and 3 the numeric ones, and 3 alone has seconds. Reordering the patterns means
    // changing these tests too.
    for (std::size_t i = 0; i < reset_time_formats().size(); ++i) {
        const std::optional<regex::Match> match = reset_time_formats()[i].fullmatch(text);
        if (!match) continue;
        tz::LocalTime time;
        time.year = number(*match, "year");
        time.day = number(*match, "day");
        time.minute = number(*match, "minute");
        if (i < 2) {
            time.month = month_number(match->str("month_name"));
            // The remainder turns 12 into 0 before the afternoon's 12 hours are added: 3 PM gives
            // 15, 12 AM gives 0 and 12 PM gives 12.
            time.hour = number(*match, "hour") % 12 + (pyfmt::lower(match->str("ampm")) == "pm" ? 12 : 0);
        } else {
            time.month = number(*match, "month");
            time.hour = number(*match, "hour");
            // The pattern lets 60 and 61 through, as strptime does; the check below then turns
            // them down.
            if (i == 3) time.second = number(*match, "second");
        }
        // A date the calendar lacks (30 February) fails this form, as strptime's does.
        if (!tz::is_valid_date(time.year, time.month, time.day) || time.second > 59) continue;
        return tz::local_zone().to_epoch(time);
    }
    return std::nullopt;
}

std::string read_only_sandbox_command(std::string_view base_command) {
    // Working on split words keeps a quoted argument whole, so text inside it that looks like an
    // option is not mistaken for one.
    std::vector<std::string> words = shlex::split(base_command);
    bool rewritten = false;
    // The loop ends after the first rewrite, which is also why the insertion below cannot upset
    // the iteration.
    for (std::size_t i = 0; i < words.size() && !rewritten; ++i) {
        // The option's spelling is kept and only its value changes: "codex -s workspace-write"
        // becomes "codex -s read-only".
        if ((words[i] == "--sandbox" || words[i] == "-s") && i + 1 < words.size()) {
            words[i + 1] = "read-only";
            rewritten = true;
        } else if (attached_sandbox_option(words[i])) {
            // Codex refuses a second sandbox option, so the attached one is the one to change.
            words[i] = "--sandbox";
            // The single word becomes two, so "codex --sandbox=workspace-write -m x" turns into
            // "codex --sandbox read-only -m x" with the later words moved along by one.
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, "read-only");
            rewritten = true;
        }
    }
    if (!rewritten) {
        words.emplace_back("--sandbox");
        words.emplace_back("read-only");
    }
    return shlex::join(words);
}

std::string CodexAgent::launch_command(std::string_view, std::string_view base_command,
                                       const LaunchOptions& options) const {
    // The trust record is consulted only for a read-only role. On this path the command is
    // returned as written, without being split and quoted again, so a command that cannot be split
    // raises no error here.
    if (!options.read_only || hooks_trusted()) return std::string(base_command);
    return read_only_sandbox_command(base_command);
}

std::string CodexAgent::prompt_prefix(std::string_view, const std::optional<std::string>& prompt_file) const {
    if (!prompt_file) return "";
    return "Read " + *prompt_file + std::string(PERSONA_SENTENCE);
}

std::vector<std::string> CodexAgent::install_hooks() const { return codex_hooks::install_hooks(); }

std::vector<std::string> CodexAgent::uninstall_hooks() const { return codex_hooks::uninstall_hooks(); }

std::vector<std::string> CodexAgent::hook_files() const { return {codex_hooks::hooks_path()}; }

bool CodexAgent::hooks_trusted() const { return codex_hooks::hooks_trusted(); }

std::optional<std::vector<std::string>> CodexAgent::list_models() const {
    process::RunResult result;
    try {
        // Each way this can fail, from an exception to an unusable answer, ends in the same empty
        // result, so a caller cannot tell the causes apart.
        result = process::run({"codex", "debug", "models"}, {.timeout = LIST_MODELS_TIMEOUT_SECONDS});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // These checks come before parsing because a killed or failed run may have left partial
    // output.
    if (result.timed_out || result.returncode != 0 || !pyfmt::valid_utf8(result.out)) return std::nullopt;
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    const Json doc = Json::parse(result.out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto models = doc.find("models");
    if (models == doc.end() || !models->is_array()) return std::nullopt;
    std::vector<std::string> slugs;
    for (const Json& model : *models) {
        if (!model.is_object()) continue;
        const auto slug = model.find("slug");
        // One unusable entry is passed over without losing the rest of the catalogue.
        if (slug == model.end() || json_values::is_empty(*slug)) continue;
        slugs.push_back(json_values::py_str(*slug));
    }
    if (slugs.empty()) return std::nullopt;
    return slugs;
}

InputBox CodexAgent::input_box(std::string_view screen) const {
    InputBox box = without_scroll_marks(read_framed_input(screen, CODEX_CAPABILITIES.ready_marker));
    // The order of these tests matters: front() and begin() + 1 need at least one line, which is
    // relied on only once the box is known to hold text. A scrolled box is ruled out because its
    // visible rows are not the whole text.
    const bool hint_alone = box.state == InputBox::State::holds_text && !box.scrolled &&
                            std::all_of(box.lines.begin() + 1, box.lines.end(),
                                        [](const std::string& line) { return pyfmt::strip(line).empty(); }) &&
                            shows_hint(pyfmt::strip(box.lines.front()), rule_width(screen));
    if (hint_alone) {
        box.state = InputBox::State::empty;
        // The hint is removed along with the state change, so a reader of the lines does not take
        // it for typed text.
        box.lines.front().clear();
    }
    return box;
}

std::optional<UsageLimit> CodexAgent::usage_limit(std::string_view screen) const {
    // The banner alone decides whether there is a limit; a missing or unreadable reset time merely
    // leaves reset_at without a value.
    const std::optional<regex::Match> banner = usage_limit_re().search(screen);
    if (!banner) return std::nullopt;
    UsageLimit limit;
    if (const std::optional<regex::Match> reset = reset_at_re().search(screen)) {
        limit.reset_at = _parse_reset_time(reset->str(1));
    }
    // The text is cut at the match, so the raw message starts with the matched phrase and runs to
    // the end of that line; words before the phrase are left out.
    const std::vector<std::string> rest = pyfmt::splitlines(screen.substr(banner->start()));
    limit.raw = pyfmt::strip(rest.empty() ? std::string() : rest.front());
    return limit;
}

std::optional<std::string> _patch_text(const Json& tool_input) {
    if (tool_input.is_string()) return tool_input.get<std::string>();
    if (!tool_input.is_object()) return std::nullopt;
    const auto command = tool_input.find("command");
    if (command == tool_input.end()) return std::nullopt;
    if (command->is_string()) return command->get<std::string>();
    if (!command->is_array() || command->empty()) return std::nullopt;
    const Json& head = command->front();
    // The type test must come first, since get_ref throws on a value that is not a string.
    if (!head.is_string() || head.get_ref<const std::string&>() != "apply_patch") return std::nullopt;
    std::string text;
    // Element 0 is the command name, so the patch starts at 1. A list holding only "apply_patch"
    // gives an empty text, which patch_write_paths then treats as a patch without paths.
    for (std::size_t i = 1; i < command->size(); ++i) {
        if (i > 1) text += '\n';
        const Json& element = (*command)[i];
        // Any other value is written as compact JSON: it starts with no prefix and has no line
        // break, so it can never name a path.
        text += element.is_string() ? element.get<std::string>() : json_out::dump(element, json_out::Style::compact);
    }
    return text;
}

std::vector<std::string> _paths_from_patch(std::string_view patch) {
    std::vector<std::string> found;
    for (const std::string& line : pyfmt::splitlines(patch)) {
        for (const std::string_view prefix : PATCH_PATH_PREFIXES) {
            // The prefix must open the line, so a content line such as "+*** Add File: x" names no
            // file. An update followed by a move contributes both the old and the new path.
            if (line.starts_with(prefix)) {
                found.push_back(pyfmt::strip(std::string_view(line).substr(prefix.size())));
                break;
            }
        }
    }
    return found;
}

std::vector<std::string> patch_write_paths(const Json& tool_input, std::string_view tool_name) {
    if (tool_name != "apply_patch") return {};
    const std::optional<std::string> patch = _patch_text(tool_input);
    std::vector<std::string> found = patch ? _paths_from_patch(*patch) : std::vector<std::string>{};
    // The same placeholder covers an input of unknown shape and a patch without path lines. It
    // also keeps the list from being empty, which write_path depends on.
    if (found.empty()) found.emplace_back(UNPARSEABLE_PATCH_PATH);
    return found;
}

// Taking the front is valid because write_paths uses the default tool name, "apply_patch", for
// which the list has at least one entry.
std::string CodexAgent::write_path(const Json& tool_input) const { return write_paths(tool_input).front(); }

std::vector<std::string> CodexAgent::write_paths(const Json& tool_input) const { return patch_write_paths(tool_input); }

int CodexAgent::emit_denial(std::string_view reason, std::ostream& out, std::ostream&) const {
    return emit_pretooluse_denial(reason, out);
}

bool CodexAgent::is_installed() const { return process::which("codex").has_value(); }

std::vector<std::string> CodexAgent::extra_degradations() const {
    return {
        "codex: shell_command/exec_command writes are not guarded by the PreToolUse hook - only apply_patch is "
        "(AD-1).",
        "codex: read-only enforcement needs a one-time hook-trust ceremony ('zembrel doctor') - until it's "
        "completed, read-only roles launch with --sandbox read-only instead.",
        "codex: apply_patch's PreToolUse payload shape is confirmed from the shipped binary's schema and model "
        "instructions, not a live capture - re-verify after 2026-09-25 (spike S2).",
    };
}

}  // namespace zembrel::agents
