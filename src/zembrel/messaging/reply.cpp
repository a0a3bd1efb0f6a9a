/*
 * Answers one open question in a fixed sequence: parse the arguments, read and check the pane's
 * environment, look the question up under that root and instance, compare its addressee with this
 * pane's role, then write. The refusals all come before the first write, so a refused reply files
 * nothing.
 */
#include "zembrel/messaging/reply.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "zembrel/messaging/exchange.hpp"
#include "zembrel/state/journal.hpp"
#include "zembrel/support/argparse.hpp"

namespace zembrel::messaging::ask {

namespace {

argparse::Parser reply_parser(const std::string& program) {
    argparse::Parser parser({.prog = program, .description = "Reply to an open zembrel-ask question by id."});
    parser.add_argument({.names = {"--reply"}, .required = true, .metavar = "ID"});
    parser.add_argument({.names = {"answer"}, .help = "The answer text"});
    return parser;
}

}  // namespace

int _run_reply_mode(const std::vector<std::string>& argv, const Services& services) {
    // argv must hold at least the program name: front() and begin() + 1 are undefined on an empty
    // vector.
    const std::string& program = argv.front();
    const argparse::Namespace parsed = reply_parser(program).parse_args(
        std::vector<std::string>(argv.begin() + 1, argv.end()), {.out = services.out, .err = services.err});
    const std::string ask_id = parsed.text("reply");
    const std::string answer = parsed.text("answer");

    std::ostream& err = *services.err;
    const PaneEnv env = read_pane_env(services);
    if (!env.root) {
        err << program << ": not running inside a zembrel pane (ZEMBREL_ROOT unset)\n";
        return 1;
    }
    if (const std::optional<std::string> refusal = refuse_unknown_sender(program, env)) {
        err << *refusal << "\n";
        return 1;
    }
    // The id is free text from the command line, so a question is read only for one that
    // is_plain_ask_id accepts. A rejected id and an id without a question get the same message.
    const std::optional<Question> question =
        is_plain_ask_id(ask_id) ? _read_question(*env.root, env.instance, ask_id) : std::nullopt;
    if (!question) {
        err << program << ": no open question with id '" << ask_id << "'\n";
        return 1;
    }
    const std::string target = (*question)["target"].get<std::string>();
    const std::string asker = (*question)["asker"].get<std::string>();
    // With no role in the environment the comparison is skipped, and the id alone is enough to
    // answer.
    if (env.role && *env.role != target) {
        err << program << ": question " << ask_id << " was addressed to '" << target << "', not '" << *env.role
            << "' - refusing to answer on another role's behalf\n";
        return 1;
    }
    // The reply goes first: were the in-flight record cleared before it, a failed write would
    // leave an unanswered question without its record.
    _write_reply(*env.root, env.instance, ask_id, answer);
    _clear_inflight(*env.root, env.instance, target, asker);
    state::journal::append_event(*env.root, env.instance, {.role = target, .event = "reply", .detail = asker},
                                 services.clock_ref());
    *services.out << program << ": replied to " << asker << " (id " << ask_id << ")\n" << std::flush;
    return 0;
}

}  // namespace zembrel::messaging::ask
