/*
 * Runs command lines through the argument parser and compares values, exit status and printed text
 * with what Python's argparse would give. Most table tests build the grammar from tool_grammar,
 * pass each row to run, which captures both output streams and the exit status, and read values
 * back as text through show. Tests of narrower rules, such as bundled short options, number syntax
 * or malformed grammars, build a small parser of their own. The expected help and usage texts are
 * compared literally, so changing a name, an order or a help text in the shared grammar means
 * changing them too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/support/argparse.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::argparse {
namespace {

// A grammar shaped like a real tool's: top-level options, subcommands with options of the same
// names, nested subcommands and hidden options.
Parser tool_grammar() {
    Parser tool({.prog = "tool",
                 .description = "Build or attach to a workspace for a folder (pass --tmux for the tmux backend)."});
    // The chosen subcommand's name is stored under "command". The collection is not required, so a
    // command line without a subcommand is valid and leaves None there. The reference is used for
    // each add_parser call below, so it has to stay valid as subcommands are added.
    Subparsers& commands = tool.add_subparsers({.dest = "command"});

    // The interval default is a whole number although the option reads reals. It is kept as given,
    // so an unused --interval shows as 300, while "--interval 30" is converted and shows as 30.0.
    // --root and --tmux repeat top-level names on purpose: both levels write to the same
    // destination.
    commands.add_parser("watchdog", {.help = "Watch the panes for stalls."})
        .add_argument({.names = {"--root"}, .default_value = "/here", .help = "Workspace folder to watch."})
        .add_argument({.names = {"--interval"}, .type = Type::real, .default_value = std::int64_t{300},
                       .help = "Seconds between polls (default: 300)."})
        .add_argument({.names = {"--resume-after"}, .type = Type::real, .default_value = 0.0,
                       .help = "Extra grace period, in seconds."})
        .add_argument({.names = {"--tmux"}, .action = Action::store_true, .help = "Watch a tmux-backed workspace."})
        .add_argument({.names = {"--no-auto-resume"}, .action = Action::store_false, .dest = "auto_resume",
                       .help = "Never nudge."})
        .add_argument({.names = {"--instance"}, .hidden = true});

    // Three required options and an optional one. This gives the error tests several arguments to
    // miss at once, and the usage tests choice lists long enough to force line breaks.
    commands.add_parser("defer", {.help = "Record one deferred item."})
        .add_argument({.names = {"--role"}, .required = true, .help = "Originating role."})
        .add_argument({.names = {"--kind"},
                       .choices = std::vector<std::string>{"deferred", "downscoped", "autonomous", "unresolved"},
                       .required = true,
                       .help = "Kind of recorded item."})
        .add_argument({.names = {"--summary"}, .required = true, .help = "One sentence."})
        .add_argument({.names = {"--gap"},
                       .choices = std::vector<std::string>{"specification", "verification", "authority"},
                       .help = "Which gap class."});

    // The role must be given, but the text after it may be absent, in which case it reads as None.
    commands.add_parser("cancel", {.help = "Stop what a role's pane is doing."})
        .add_argument({.names = {"role"},
                       .choices = std::vector<std::string>{"chief", "planner", "reviewer"},
                       .help = "Role whose pane to stop."})
        .add_argument({.names = {"text"}, .nargs = {Nargs::optional}, .help = "Replacement instruction."})
        .add_argument({.names = {"--keep-context"}, .action = Action::store_true, .help = "Keep the conversation."})
        .add_argument({.names = {"--instance"}, .hidden = true});

    // An explicit dest keeps the flag under "status_json" instead of a name derived from the
    // option.
    commands.add_parser("status", {.help = "What is running."})
        .add_argument({.names = {"--root"}, .default_value = "/here", .help = "Workspace folder to read."})
        .add_argument({.names = {"--json"}, .action = Action::store_true, .dest = "status_json", .help = "Emit JSON."});

    // Kept as a reference because add_parser returns the new parser, and a second level of
    // subcommands hangs from it. That level has its own dest, so "command" and "config_command"
    // can both be read after one parse.
    Parser& config = commands.add_parser("config", {.help = "Read or change a setting."});
    config.add_subparsers({.dest = "config_command"})
        .add_parser("set", {.help = "Set a dotted key."})
        .add_argument({.names = {"key"}, .help = "Dotted config key."})
        .add_argument({.names = {"value"}, .help = "Value to set."});

    // With a short and a long name, the destination comes from the long one: -f is read back as
    // "follow".
    Parser& hub = commands.add_parser("hub", {.help = "Inspect headless workers."});
    hub.add_subparsers({.dest = "hub_command"})
        .add_parser("peek", {.help = "Print one role's stream log."})
        .add_argument({.names = {"role"}, .help = "Role to peek at."})
        .add_argument({.names = {"--lines"}, .type = Type::integer, .default_value = std::int64_t{40},
                       .help = "How many events (default: 40)."})
        .add_argument({.names = {"-f", "--follow"}, .action = Action::store_true,
                       .help = "Keep printing new events as the worker produces them (like tail -f), instead of a "
                               "one-shot snapshot."});

    // Added after the subcommands, yet usage still prints the subcommand list last. --manual
    // stores false, so its destination auto_handoff is true unless the option is given. --think is
    // a store_true option whose default is already true, so it reads as true with or without the
    // option. The two --list- options share a prefix, which the ambiguity tests depend on.
    tool.add_argument({.names = {"--root"}, .default_value = "/here",
                       .help = "Folder to work in (default: current directory). The resolved absolute path is used "
                               "to find an already-open workspace."})
        .add_argument({.names = {"--template"}, .default_value = "default", .help = "Workspace shape to build."})
        .add_argument({.names = {"--eager"}, .action = Action::store_true,
                       .help = "Build every pane up front instead of revealing them lazily as a hand-off first "
                               "reaches each one."})
        .add_argument({.names = {"--manual"}, .action = Action::store_false, .dest = "auto_handoff",
                       .help = "Fully supervised mode."})
        .add_argument({.names = {"--think"}, .action = Action::store_true, .default_value = true,
                       .help = "Autonomous mode (on by default)."})
        .add_argument({.names = {"--max-items"}, .type = Type::integer, .default_value = std::int64_t{20},
                       .help = "Circuit breaker (default: 20)."})
        .add_argument({.names = {"--list-templates"}, .action = Action::store_true,
                       .help = "List available templates and exit."})
        .add_argument({.names = {"--list-agents"}, .action = Action::store_true, .help = "Show detected agents and exit."})
        .add_argument({.names = {"--tmux"}, .action = Action::store_true, .help = "Use the tmux backend."})
        .add_argument({.names = {"-v", "--verbose"}, .action = Action::store_true, .help = "Enable debug logging."});
    return tool;
}

// What one parse left behind. Help and a successful parse both have status 0, and only the
// presence of values tells them apart.
struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
    // Stays empty when the parser asked to exit, so check the status or has_value before reading
    // it.
    std::optional<Namespace> values;
};

// Parses without ending the test process: the parser reports help and usage errors by throwing
// ExitRequest, which becomes a status here. Other exceptions, such as those for a malformed
// grammar, pass through to the test.
Outcome run(const Parser& parser, const std::vector<std::string>& args, int columns = 80) {
    std::ostringstream out;
    std::ostringstream err;
    Outcome result;
    try {
        // The width is passed explicitly, so the layout does not depend on the terminal or on
        // COLUMNS.
        result.values = parser.parse_args(args, {.out = &out, .err = &err, .columns = columns});
    } catch (const ExitRequest& exit) {
        result.status = exit.status;
    }
    // Read after the try block so that text written before an exit is captured as well.
    result.out = out.str();
    result.err = err.str();
    return result;
}

// Adds quotes only and escapes nothing, which is enough for the plain values in the tables.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A value as Python prints it, so that rows read like the namespaces they stand for.
std::string show(const Value& value) {
    // An argument that was not given and has no default holds monostate, which stands for None.
    if (std::holds_alternative<std::monostate>(value)) return "None";
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "True" : "False";
    if (const auto* whole = std::get_if<std::int64_t>(&value)) return std::to_string(*whole);
    if (const auto* real = std::get_if<double>(&value)) {
        char buffer[32];
        // Whole reals keep one decimal so they cannot be mistaken for integers: 30.0 prints as
        // "30.0", where %g alone would give "30". A value such as 2.5 goes through %g and prints
        // as "2.5".
        std::snprintf(buffer, sizeof buffer, *real == std::floor(*real) ? "%.1f" : "%g", *real);
        return buffer;
    }
    // Text is the one alternative left at this point; std::get would throw if the value held
    // anything else.
    return quoted(std::get<std::string>(value));
}

using Args = std::vector<std::string>;

// Each row lists only the destinations that matter to it; the others are not checked.
TEST(Argparse, ParsesCommandLinesIntoTheValuesPythonGives) {
    struct Case {
        Args args;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // Some rows need tracing. "--eag" is accepted because it is a prefix of just one option. When
    // --max-items is given twice the last value, 9, wins, and " 3_0 " is trimmed and read as 30.
    // In "--tmux watchdog" the subcommand's own default replaces the value set at the top level,
    // so tmux ends as False; --root before status is lost in the same way. "-5" is taken as a
    // value since no option in the grammar looks like a number. After "--", even "-x" is
    // positional.
    const std::vector<Case> cases = {
        {{}, {{"command", "None"}, {"root", "'/here'"}, {"template", "'default'"}, {"eager", "False"}, {"auto_handoff", "True"}, {"think", "True"}, {"max_items", "20"}, {"list_templates", "False"}, {"tmux", "False"}, {"verbose", "False"}}},
        {{"--manual"}, {{"auto_handoff", "False"}, {"think", "True"}}},
        {{"--eag"}, {{"eager", "True"}}},
        {{"--max-items=7", "--max-items", "9"}, {{"max_items", "9"}}},
        {{"--max-items", " 3_0 "}, {{"max_items", "30"}}},
        {{"--root=/a", "--tmux"}, {{"root", "'/a'"}, {"tmux", "True"}}},
        {{"-v"}, {{"verbose", "True"}}},
        {{"--tmux", "watchdog"}, {{"command", "'watchdog'"}, {"tmux", "False"}, {"interval", "300"}, {"resume_after", "0.0"}, {"auto_resume", "True"}, {"instance", "None"}, {"root", "'/here'"}}},
        {{"watchdog", "--tmux", "--interval", "30", "--resume-after", "-5"}, {{"tmux", "True"}, {"interval", "30.0"}, {"resume_after", "-5.0"}}},
        {{"watchdog", "--instance", "abc", "--no-auto"}, {{"instance", "'abc'"}, {"auto_resume", "False"}}},
        {{"--root", "/a", "status", "--json"}, {{"command", "'status'"}, {"root", "'/here'"}, {"status_json", "True"}}},
        {{"cancel", "chief"}, {{"role", "'chief'"}, {"text", "None"}, {"keep_context", "False"}}},
        {{"cancel", "chief", "stop now", "--keep-context"}, {{"role", "'chief'"}, {"text", "'stop now'"}, {"keep_context", "True"}}},
        {{"cancel", "--", "chief", "-x"}, {{"role", "'chief'"}, {"text", "'-x'"}, {"keep_context", "False"}}},
        {{"defer", "--role", "x", "--kind", "deferred", "--summary", "s"}, {{"role", "'x'"}, {"kind", "'deferred'"}, {"summary", "'s'"}, {"gap", "None"}}},
        {{"config"}, {{"command", "'config'"}, {"config_command", "None"}}},
        {{"config", "set", "agent.default", "codex"}, {{"config_command", "'set'"}, {"key", "'agent.default'"}, {"value", "'codex'"}}},
        {{"hub"}, {{"hub_command", "None"}}},
        {{"hub", "peek", "researcher", "-f", "--lines", "5"}, {{"hub_command", "'peek'"}, {"role", "'researcher'"}, {"follow", "True"}, {"lines", "5"}}},
    };
    const Parser tool = tool_grammar();
    for (const Case& c : cases) {
        const Outcome result = run(tool, c.args);
        // ASSERT rather than EXPECT: after a failed parse the values are empty, and the loop below
        // dereferences them.
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_TRUE(result.values.has_value());
        for (const auto& [dest, shown] : c.expected) {
            // Asking for a destination that does not exist throws, so a misspelt name in a row
            // fails the test instead of passing unnoticed.
            EXPECT_EQ(show(result.values->get(dest)), shown) << dest << " after " << ::testing::PrintToString(c.args);
        }
    }
}

// Checks which parser level reports a mistake. Bad or missing values are reported by the level
// that owns the argument, while words that no level accepts are passed up and reported by the top
// one.
TEST(Argparse, UsageErrorsNameTheLevelAndEndWithStatusTwo) {
    struct Case {
        Args args;
        std::string usage_start;  // the usage of the level that reports the error
        // The complete final line of the error output, without its newline.
        std::string last_line;
    };
    // "-x" after --max-items looks like an option, so the option is left without a value. "status
    // --li" fails at the top because its words are checked against the top-level options too. In
    // "cancel chief --keep-context stop" the optional text is settled as absent once "chief" is
    // read, so "stop" is left over. The literal "\x9b" "2J" is split because the hex escape would
    // otherwise take in the 2. A lone byte 9b and its two-byte UTF-8 form both print as \x9b,
    // while a plain backslash is echoed as it is.
    const std::vector<Case> cases = {
        {{"--max-items", "x"}, "usage: tool", "tool: error: argument --max-items: invalid int value: 'x'"},
        {{"--max-items"}, "usage: tool", "tool: error: argument --max-items: expected one argument"},
        {{"--max-items", "-x"}, "usage: tool", "tool: error: argument --max-items: expected one argument"},
        {{"--root"}, "usage: tool", "tool: error: argument --root: expected one argument"},
        {{"--list"}, "usage: tool", "tool: error: ambiguous option: --list could match --list-templates, --list-agents"},
        {{"--list=x"}, "usage: tool", "tool: error: ambiguous option: --list=x could match --list-templates, --list-agents"},
        {{"--eager=1"}, "usage: tool", "tool: error: argument --eager: ignored explicit argument '1'"},
        {{"-v=1"}, "usage: tool", "tool: error: argument -v/--verbose: ignored explicit argument '1'"},
        {{"--bogus"}, "usage: tool", "tool: error: unrecognized arguments: --bogus"},
        {{"status", "--hub"}, "usage: tool", "tool: error: unrecognized arguments: --hub"},
        {{"status", "--li"}, "usage: tool", "tool: error: ambiguous option: --li could match --list-templates, --list-agents"},
        {{"cancel", "chief", "stop", "now"}, "usage: tool", "tool: error: unrecognized arguments: now"},
        {{"cancel", "chief", "--keep-context", "stop"}, "usage: tool", "tool: error: unrecognized arguments: stop"},
        {{"cancel", "boss"}, "usage: tool cancel", "tool cancel: error: argument role: invalid choice: 'boss' (choose from 'chief', 'planner', 'reviewer')"},
        {{"cancel"}, "usage: tool cancel", "tool cancel: error: the following arguments are required: role"},
        {{"defer", "--role", "chief"}, "usage: tool defer", "tool defer: error: the following arguments are required: --kind, --summary"},
        {{"defer", "--role", "chief", "--kind", "later", "--summary", "s"}, "usage: tool defer", "tool defer: error: argument --kind: invalid choice: 'later' (choose from 'deferred', 'downscoped', 'autonomous', 'unresolved')"},
        {{"nosuch"}, "usage: tool", "tool: error: argument command: invalid choice: 'nosuch' (choose from 'watchdog', 'defer', 'cancel', 'status', 'config', 'hub')"},
        {{"watchdog", "--interval", "soon"}, "usage: tool watchdog", "tool watchdog: error: argument --interval: invalid float value: 'soon'"},
        {{"config", "set", "key"}, "usage: tool config set", "tool config set: error: the following arguments are required: value"},
        {{"hub", "peek"}, "usage: tool hub peek", "tool hub peek: error: the following arguments are required: role"},
        {{"hub", "peek", "r", "--lines", "2.5"}, "usage: tool hub peek", "tool hub peek: error: argument --lines: invalid int value: '2.5'"},
        {{"cancel", "chief", "--keep-context", "--", "q"}, "usage: tool", "tool: error: unrecognized arguments: -- q"},
        // Arguments echoed as given show their control characters escaped, never raw: an OSC
        // title, a colour, a carriage return that would hide the start of the line, 8-bit CSI.
        {{"cancel", "chief", "stop", "\x1b]0;owned\x07"}, "usage: tool", "tool: error: unrecognized arguments: \\x1b]0;owned\\x07"},
        {{"status", "--bogus\x1b[31m", "a\rb\tc\n"}, "usage: tool", "tool: error: unrecognized arguments: --bogus\\x1b[31m a\\rb\\tc\\n"},
        {{"--list=\x9b" "2J"}, "usage: tool", "tool: error: ambiguous option: --list=\\x9b2J could match --list-templates, --list-agents"},
        {{"cancel", "chief", "stop", "x\xc2\x9b\x7f\\e"}, "usage: tool", "tool: error: unrecognized arguments: x\\x9b\\x7f\\e"},
    };
    const Parser tool = tool_grammar();
    for (const Case& c : cases) {
        const Outcome result = run(tool, c.args);
        const std::string context = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, 2) << context;
        // Errors must leave standard output empty, so a caller that reads it gets no usage text.
        EXPECT_EQ(result.out, "") << context;
        // A search limited to position 0 is a starts-with test. Adding " [-h]" pins the level:
        // "usage: tool" alone would also match "usage: tool cancel".
        EXPECT_EQ(result.err.rfind(c.usage_start + " [-h]", 0), 0u) << result.err;
        // The leading newline forces a match on the whole last line, not just on its ending.
        EXPECT_TRUE(result.err.ends_with("\n" + c.last_line + "\n")) << result.err;
    }
}

// Pins the wrapping of a usage text that is too long for 80 columns. Continuation lines are
// indented by 18, the width of "usage: tool defer ". The second line is 71 wide and SUMMARY would
// take it to 79, yet it wraps, so the last columns are kept free. An option may be separated from
// its value, as --kind is here. Required options have no brackets.
TEST(Argparse, ErrorOutputIsTheUsageThenTheMessage) {
    const Parser tool = tool_grammar();
    EXPECT_EQ(run(tool, {"defer", "--role", "chief"}).err,
              "usage: tool defer [-h] --role ROLE --kind\n"
              "                  {deferred,downscoped,autonomous,unresolved} --summary\n"
              "                  SUMMARY [--gap {specification,verification,authority}]\n"
              "tool defer: error: the following arguments are required: --kind, --summary\n");
}

// Compares whole help texts, so spacing, order and line breaks all count. Hidden options must not
// appear: --instance belongs to watchdog and cancel but is in neither text.
TEST(Argparse, HelpAtEveryLevelGoesToStandardOutputAndEndsWithStatusZero) {
    struct Case {
        Args args;
        int columns;
        std::string help;
    };
    // Help text starts two columns after the longest entry, but no further right than column 24.
    // For "config" the longest is "-h, --help", 12 wide with its indent, so help starts at 14; for
    // "hub peek" it is 15 wide and help starts at 17. "--max-items MAX_ITEMS" is 23 wide with its
    // indent, which leaves no room for the gap before 24, so its help moves to the next line. The
    // 50-column row has the same entries as the first and changes only the wrapping.
    const std::vector<Case> cases = {
        {{"-h"}, 80,
         R"(usage: tool [-h] [--root ROOT] [--template TEMPLATE] [--eager] [--manual]
            [--think] [--max-items MAX_ITEMS] [--list-templates]
            [--list-agents] [--tmux] [-v]
            {watchdog,defer,cancel,status,config,hub} ...

Build or attach to a workspace for a folder (pass --tmux for the tmux
backend).

positional arguments:
  {watchdog,defer,cancel,status,config,hub}
    watchdog            Watch the panes for stalls.
    defer               Record one deferred item.
    cancel              Stop what a role's pane is doing.
    status              What is running.
    config              Read or change a setting.
    hub                 Inspect headless workers.

options:
  -h, --help            show this help message and exit
  --root ROOT           Folder to work in (default: current directory). The
                        resolved absolute path is used to find an already-open
                        workspace.
  --template TEMPLATE   Workspace shape to build.
  --eager               Build every pane up front instead of revealing them
                        lazily as a hand-off first reaches each one.
  --manual              Fully supervised mode.
  --think               Autonomous mode (on by default).
  --max-items MAX_ITEMS
                        Circuit breaker (default: 20).
  --list-templates      List available templates and exit.
  --list-agents         Show detected agents and exit.
  --tmux                Use the tmux backend.
  -v, --verbose         Enable debug logging.
)"},
        {{"--help"}, 50,
         R"(usage: tool [-h] [--root ROOT]
            [--template TEMPLATE] [--eager]
            [--manual] [--think]
            [--max-items MAX_ITEMS]
            [--list-templates] [--list-agents]
            [--tmux] [-v]
            {watchdog,defer,cancel,status,config,hub}
            ...

Build or attach to a workspace for a folder
(pass --tmux for the tmux backend).

positional arguments:
  {watchdog,defer,cancel,status,config,hub}
    watchdog            Watch the panes for
                        stalls.
    defer               Record one deferred
                        item.
    cancel              Stop what a role's pane
                        is doing.
    status              What is running.
    config              Read or change a
                        setting.
    hub                 Inspect headless
                        workers.

options:
  -h, --help            show this help message
                        and exit
  --root ROOT           Folder to work in
                        (default: current
                        directory). The resolved
                        absolute path is used to
                        find an already-open
                        workspace.
  --template TEMPLATE   Workspace shape to
                        build.
  --eager               Build every pane up
                        front instead of
                        revealing them lazily as
                        a hand-off first reaches
                        each one.
  --manual              Fully supervised mode.
  --think               Autonomous mode (on by
                        default).
  --max-items MAX_ITEMS
                        Circuit breaker
                        (default: 20).
  --list-templates      List available templates
                        and exit.
  --list-agents         Show detected agents and
                        exit.
  --tmux                Use the tmux backend.
  -v, --verbose         Enable debug logging.
)"},
        {{"watchdog", "-h"}, 80,
         R"(usage: tool watchdog [-h] [--root ROOT] [--interval INTERVAL]
                     [--resume-after RESUME_AFTER] [--tmux] [--no-auto-resume]

options:
  -h, --help            show this help message and exit
  --root ROOT           Workspace folder to watch.
  --interval INTERVAL   Seconds between polls (default: 300).
  --resume-after RESUME_AFTER
                        Extra grace period, in seconds.
  --tmux                Watch a tmux-backed workspace.
  --no-auto-resume      Never nudge.
)"},
        {{"cancel", "-h"}, 80,
         R"(usage: tool cancel [-h] [--keep-context] {chief,planner,reviewer} [text]

positional arguments:
  {chief,planner,reviewer}
                        Role whose pane to stop.
  text                  Replacement instruction.

options:
  -h, --help            show this help message and exit
  --keep-context        Keep the conversation.
)"},
        {{"config", "-h"}, 80,
         R"(usage: tool config [-h] {set} ...

positional arguments:
  {set}
    set       Set a dotted key.

options:
  -h, --help  show this help message and exit
)"},
        {{"config", "set", "--help"}, 80,
         R"(usage: tool config set [-h] key value

positional arguments:
  key         Dotted config key.
  value       Value to set.

options:
  -h, --help  show this help message and exit
)"},
        {{"hub", "peek", "-h"}, 80,
         R"(usage: tool hub peek [-h] [--lines LINES] [-f] role

positional arguments:
  role           Role to peek at.

options:
  -h, --help     show this help message and exit
  --lines LINES  How many events (default: 40).
  -f, --follow   Keep printing new events as the worker produces them (like
                 tail -f), instead of a one-shot snapshot.
)"},
    };
    const Parser tool = tool_grammar();
    for (const Case& c : cases) {
        // The row's own width replaces the default of 80.
        const Outcome result = run(tool, c.args, c.columns);
        EXPECT_EQ(result.status, 0) << ::testing::PrintToString(c.args);
        // Help that was asked for is a normal result, so nothing may reach the error stream.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, c.help);
    }
}

TEST(Argparse, WordsAreReadInOrderSoHelpWinsOnlyOverWhatFollowsIt) {
    const Parser tool = tool_grammar();
    // Help ends the parse before "x" is converted to a number. With the order reversed, as on the
    // next line, the conversion fails first and the status is 2.
    EXPECT_EQ(run(tool, {"-h", "--max-items", "x"}).status, 0);
    EXPECT_EQ(run(tool, {"--max-items", "x", "-h"}).status, 2);
    EXPECT_EQ(run(tool, {"defer", "-h"}).status, 0);  // before the missing required options are noticed
    // Every word is classified before any is acted on, so an ambiguous prefix beats help.
    EXPECT_EQ(run(tool, {"-h", "--list"}).status, 2);
}

TEST(Argparse, LongProgramNameGetsTheUsageOnALineOfItsOwn) {
    // Turning abbreviations off makes "--alp" unknown below, although it is a prefix of --alpha
    // alone.
    Parser parser({.prog = "a-rather-long-program-name", .allow_abbrev = false});
    parser.add_argument({.names = {"--alpha"}, .help = "first"})
        .add_argument({.names = {"--beta-gamma"}, .action = Action::store_true})
        .add_argument({.names = {"files"}, .nargs = {Nargs::optional}});
    // At 40 columns "usage: " and the 26-character name already take 33, so the arguments start on
    // the next line, indented by 7, the width of "usage: ". Positionals begin a line of their own
    // in this layout: "[files]" would have fitted after "[--beta-gamma]".
    EXPECT_EQ(parser.format_usage(40),
              "usage: a-rather-long-program-name\n"
              "       [-h] [--alpha ALPHA]\n"
              "       [--beta-gamma]\n"
              "       [files]\n");
    // Without abbreviations a prefix is just an unknown word.
    EXPECT_TRUE(run(parser, {"--alp", "x"}, 40).err.ends_with("error: unrecognized arguments: --alp\n"));

    // parse_known_args returns the words it cannot place instead of failing. "f" fills the one
    // positional, so "g" is left over along with the unknown options.
    const ParseResult known = parser.parse_known_args({"f", "--zeta", "--beta-gamma", "g", "-k"});
    EXPECT_EQ(known.values.text("files"), "f");
    EXPECT_TRUE(known.values.flag("beta_gamma"));
    // Leftovers keep the order in which they were typed, even with a recognized option between
    // them.
    EXPECT_EQ(known.extras, (Args{"--zeta", "g", "-k"}));
}

TEST(Argparse, ValuesInErrorsAreQuotedAsPythonQuotesThem) {
    Parser parser({.prog = "p"});
    // One choice for each quoting rule: an apostrophe switches the quotes to double ones, a double
    // quote stays inside single ones, and a backslash is doubled.
    parser.add_argument({.names = {"--ch"}, .choices = std::vector<std::string>{"it's", "a\"b", "x\\y"}});
    EXPECT_TRUE(run(parser, {"--ch", "\t\xc3\xa9\x01\xff"})
                    .err.ends_with("p: error: argument --ch: invalid choice: '\\t\xc3\xa9\\x01\\udcff' (choose from "
                                   "\"it's\", 'a\"b', 'x\\\\y')\n"));
}

TEST(Argparse, ShortOptionsBundleAndTakeGluedValues) {
    Parser parser({.prog = "p"});
    // With only a short name, the destination is that name without its dash.
    parser.add_argument({.names = {"-f"}, .action = Action::store_true})
        .add_argument({.names = {"-n"}, .type = Type::integer})
        .add_argument({.names = {"-x"}, .type = Type::real});
    // "-fn5" is read as the flag -f, then -n with the value 5. In "-x-2.5" everything after -x is
    // its value, including the minus sign.
    const Namespace values = parser.parse_args({"-fn5", "-x-2.5"});
    EXPECT_TRUE(values.flag("f"));
    EXPECT_EQ(values.integer("n"), 5);
    EXPECT_EQ(values.number("x"), -2.5);
    // "z" is no option here, so the rest of the word counts as a value for -f, which takes none.
    EXPECT_TRUE(run(parser, {"-fz"}).err.ends_with("p: error: argument -f: ignored explicit argument 'z'\n"));
    // A negative number is a value, unless the parser has options that look like one.
    parser.add_argument({.names = {"-1"}, .action = Action::store_true, .dest = "one"});
    EXPECT_TRUE(run(parser, {"-n", "-1"}).err.ends_with("p: error: argument -n: expected one argument\n"));
}

TEST(Argparse, NumbersAreReadAsPythonReadsThem) {
    Parser parser({.prog = "p"});
    parser.add_argument({.names = {"--int"}, .type = Type::integer}).add_argument({.names = {"--real"}, .type = Type::real});
    // Surrounding spaces, a sign and single underscores between digits are accepted. Exponents,
    // hex, doubled or leading underscores and empty text are not. The last entry is well formed
    // but has twenty digits, more than 64 bits can hold, and is refused rather than wrapped or
    // clamped.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> ints = {
        {" 300_000 ", 300000}, {"-7", -7}, {"+7", 7}, {"1e6", std::nullopt}, {"3__0", std::nullopt},
        {"", std::nullopt},    {"_1", std::nullopt}, {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& [text, expected] : ints) {
        // "-7" can stand as a separate word because this parser has no option that looks like a
        // number.
        const Outcome result = run(parser, {"--int", text});
        if (expected) {
            EXPECT_EQ(result.values->integer("int"), *expected) << text;
        } else {
            // The message must repeat the text exactly as it was given.
            EXPECT_TRUE(result.err.ends_with("argument --int: invalid int value: '" + text + "'\n")) << result.err;
        }
    }
    // A digit is needed on at least one side of the point, so ".5" and "5." pass and "." fails.
    // Underscores follow the integer rule on both sides: "1_0.2_5" is 10.25. An exponent without
    // digits, as in "1e", is refused.
    const std::vector<std::pair<std::string, std::optional<double>>> reals = {
        {"1e3", 1000.0}, {".5", 0.5}, {"5.", 5.0}, {"1_0.2_5", 10.25}, {" -Infinity ", -HUGE_VAL},
        {"1e", std::nullopt}, {".", std::nullopt}, {"1__0", std::nullopt}, {"soon", std::nullopt}};
    for (const auto& [text, expected] : reals) {
        // The "=" form keeps option and text in one word, so the text is taken as the value
        // whatever it begins with.
        const Outcome result = run(parser, {"--real=" + text});
        if (expected) {
            EXPECT_EQ(result.values->number("real"), *expected) << text;
        } else {
            EXPECT_TRUE(result.err.ends_with("argument --real: invalid float value: '" + text + "'\n")) << result.err;
        }
    }
    // NaN is unequal to itself, so it cannot be a row in the table above, which compares with
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(parser.parse_args({"--real", "NaN"}).number("real")));
}

TEST(Argparse, APositiveIntegerIsOneOrMore) {
    Parser parser({.prog = "p"});
    parser.add_argument({.names = {"--lines"}, .type = Type::positive_integer, .default_value = std::int64_t{40}});
    // An absent option gives the default, and 1 on the next line is the smallest value accepted.
    EXPECT_EQ(parser.parse_args({}).integer("lines"), 40);
    EXPECT_EQ(parser.parse_args({"--lines", "1"}).integer("lines"), 1);
    // 0 and -3 are valid integers but out of range, and they get the same message as text that is
    // no number. The loop variable is a std::string so that it can be joined to the literals
    // below.
    for (const std::string text : {"0", "-3", "x", ""}) {
        const Outcome result = run(parser, {"--lines", text});
        EXPECT_EQ(result.status, 2) << text;
        EXPECT_TRUE(result.err.ends_with("p: error: argument --lines: invalid int value: '" + text + "'\n"))
            << result.err;
    }
}

TEST(Argparse, TextDefaultsOfTypedArgumentsAreConvertedWhenUsed) {
    Parser parser({.prog = "p"});
    // Both defaults are text on integer options. They are accepted when the grammar is built and
    // converted only if a parse falls back on them.
    parser.add_argument({.names = {"--n"}, .type = Type::integer, .default_value = "12"})
        .add_argument({.names = {"--bad"}, .type = Type::integer, .default_value = "x"});
    // The user typed nothing wrong here, yet the unusable default is reported as a usage error of
    // its option.
    EXPECT_TRUE(run(parser, {}).err.ends_with("p: error: argument --bad: invalid int value: 'x'\n"));
    // Giving --bad a value means its default is never converted, so the parse succeeds and "12" is
    // read as the integer 12.
    EXPECT_EQ(parser.parse_args({"--bad", "1"}).integer("n"), 12);
}

TEST(Argparse, NamespaceReadsAreTyped) {
    // Values from the top level and from the subcommand end up in one namespace. The parser is a
    // temporary that is gone after this statement, so the namespace has to stand on its own.
    const Namespace values = tool_grammar().parse_args({"--max-items", "3", "watchdog", "--interval", "2.5"});
    EXPECT_EQ(values.text("command"), "watchdog");
    EXPECT_EQ(values.optional_text("instance"), std::nullopt);
    EXPECT_EQ(values.number("interval"), 2.5);
    EXPECT_EQ(values.number("resume_after"), 0.0);
    EXPECT_EQ(values.optional_integer("max_items"), 3);
    EXPECT_TRUE(values.flag("auto_resume"));
    EXPECT_TRUE(values.is_none("instance"));
    // Reading a value as the wrong type is a programming error and throws. No conversion is tried:
    // 2.5 is not cut to 2 on the next line.
    EXPECT_THROW(values.flag("command"), std::logic_error);
    EXPECT_THROW(values.integer("interval"), std::logic_error);
    // An unknown destination is reported differently from one that exists but holds None, such as
    // "instance" above.
    EXPECT_THROW(values.get("no_such_dest"), std::out_of_range);
    // The built-in help option leaves no entry behind.
    EXPECT_FALSE(values.contains("help"));
}

// Mistakes in a grammar are the programmer's, so they throw when the argument is added and do not
// become usage errors at parse time.
TEST(Argparse, MalformedGrammarsAreRefused) {
    Parser parser({.prog = "p"});
    parser.add_argument({.names = {"--x"}});
    EXPECT_THROW(parser.add_argument({.names = {"--x"}}), std::logic_error);
    // Each parser already has -h for its help, so the name is taken.
    EXPECT_THROW(parser.add_argument({.names = {"-h"}}), std::logic_error);
    EXPECT_THROW(parser.add_argument({.names = {}}), std::logic_error);
    // The required setting is for options; whether a positional may be absent is decided by its
    // nargs.
    EXPECT_THROW(parser.add_argument({.names = {"pos"}, .required = true}), std::logic_error);
    // "--" marks the end of options on a command line and so cannot name one.
    EXPECT_THROW(parser.add_argument({.names = {"--"}}), std::logic_error);
    // A flag action consumes no word, which leaves a positional nothing to match.
    EXPECT_THROW(parser.add_argument({.names = {"pos"}, .action = Action::store_true}), std::logic_error);
    parser.add_subparsers();
    // A parser holds at most one collection of subcommands.
    EXPECT_THROW(parser.add_subparsers(), std::logic_error);
}

TEST(Argparse, UnnamedSubcommandsAreNotRecordedAndShowTheirChoicesInErrors) {
    Parser parser({.prog = "p"});
    // Without a dest there is no name to store the choice under or to show in errors, so the list
    // of choices stands in for it.
    Subparsers& commands = parser.add_subparsers({.required = true});
    commands.add_parser("one");
    commands.add_parser("two", {.help = "the second"});
    EXPECT_THROW(commands.add_parser("one"), std::logic_error);
    EXPECT_TRUE(run(parser, {}).err.ends_with("p: error: the following arguments are required: {one,two}\n"));
    // "one" is accepted, but with no dest and no other arguments the namespace stays empty.
    EXPECT_TRUE(parser.parse_args({"one"}).items().empty());
    // Only subcommands with help are listed under their collection.
    EXPECT_NE(parser.format_help(80).find("  {one,two}\n    two       the second\n"), std::string::npos);
}

TEST(Argparse, LayoutFollowsColumnsFromTheEnvironment) {
    Parser parser({.prog = "p", .description = "one two three four five six seven eight nine ten eleven twelve"});
    setenv("COLUMNS", "30", 1);
    EXPECT_EQ(terminal_columns(), 30);
    // Without an argument the width comes from the environment, so both calls must give the same
    // text.
    EXPECT_EQ(parser.format_help(), parser.format_help(30));
    // Shows that the width does change this description's layout; otherwise the check above would
    // pass whatever width was used.
    EXPECT_NE(parser.format_help(30), parser.format_help(120));
    setenv("COLUMNS", "junk", 1);
    // Text that is no number is ignored. The fallback may depend on the terminal, so only its sign
    // is checked.
    EXPECT_GT(terminal_columns(), 0);
}

}  // namespace
}  // namespace zembrel::argparse
