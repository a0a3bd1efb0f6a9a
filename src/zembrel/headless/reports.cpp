// The read-only reports of the worker manager: usage summary, final message, status line, and
// the choice of the running worker to follow.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "zembrel/headless/liveness.hpp"
#include "zembrel/headless/manager.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/json_out.hpp"
#include "zembrel/support/json_values.hpp"
#include "zembrel/support/pyfmt.hpp"

namespace zembrel::headless {

namespace {

// A token count as the log gives it: a number (a fraction truncated), or text holding a decimal
// integer; anything else counts 0.
long long token_count(const Json& value) {
    // Integers are read directly, without a detour through double that would lose precision on
    // large counts.
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double real = value.get<double>();
        // Truncation goes toward zero: 12.9 counts as 12.
        return std::isfinite(real) ? static_cast<long long>(std::trunc(real)) : 0;
    }
    // A boolean is no number to the JSON library, so it gets its own case: true counts 1 and false
    // 0.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) return pyfmt::parse_int(value.get_ref<const std::string&>()).value_or(0);
    return 0;
}

// Expects an object, which usage_summary checks before calling; an absent member adds nothing to
// the sum.
long long member_count(const Json& usage, const char* key) {
    const auto it = usage.find(key);
    return it == usage.end() ? 0 : token_count(*it);
}

// The log's lines: LF, CR and CR LF end a line; undecodable bytes read as U+FFFD.
std::vector<std::string_view> log_lines(const std::string& text) {
    // The views point into `text`, which must stay alive and unchanged while they are used.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.emplace_back(text.data() + start, i - start);
        // Steps over the LF of a CR LF pair, which would otherwise end a second, empty line:
        // "a\r\nb" gives "a" and "b".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // Text after the last line end is a line too, while a log ending in a line end gets no empty
    // line added.
    if (start < text.size()) lines.emplace_back(text.data() + start, text.size() - start);
    return lines;
}

// The width counts characters, not bytes. Longer text is kept whole, which pushes the later
// columns to the right.
std::string pad(const std::string& text, std::size_t width) {
    const std::size_t length = pyfmt::length(text);
    return length >= width ? text : text + std::string(width - length, ' ');
}

}  // namespace

// Reads the whole log anew on each call and gathers counts and result in one pass. Without a
// readable log path the counts stay at their defaults, but status and elapsed time are still
// filled in.
UsageSummary HeadlessWorkerManager::usage_summary(const WorkerRef& worker) {
    const WorkerState state = load_state(worker.root, worker.instance, worker.role);
    UsageSummary summary{.status = state.status};
    if (state.log && !state.log->empty() && files::is_file(*state.log)) {
        const std::string text = pyfmt::decode_replace(files::read_text(*state.log).value_or(""));
        for (const std::string_view raw : log_lines(text)) {
            const std::string line = pyfmt::strip(raw);
            if (line.empty()) continue;
            // Parsing without exceptions gives a discarded value for bad JSON, which is no object.
            // A line still being written by a running worker is thus skipped.
            const Json event = Json::parse(line, nullptr, /*allow_exceptions=*/false);
            if (!event.is_object()) continue;
            const auto message = event.find("message");
            const Json* usage = nullptr;
            // A message object decides where usage is looked for: the event's own "usage" is read
            // only when there is no such object, not when the message merely lacks one.
            if (message != event.end() && message->is_object()) {
                if (const auto it = message->find("usage"); it != message->end()) usage = &*it;
            } else if (const auto it = event.find("usage"); it != event.end()) {
                usage = &*it;
            }
            if (usage && usage->is_object()) {
                summary.input_tokens += member_count(*usage, "input_tokens");
                summary.output_tokens += member_count(*usage, "output_tokens");
            }
            if (event.value("type", Json()) == "result") {
                const auto result = event.find("result");
                // A later result replaces an earlier one, but an empty one leaves the earlier text
                // standing.
                if (result != event.end() && !json_values::is_empty(*result)) {
                    // A result that is no text is shown as its JSON text.
                    summary.last_result = result->is_string() ? result->get<std::string>()
                                                              : json_out::dump(*result, json_out::Style::spaced);
                }
            }
        }
    }
    // A start of zero means unknown, as an absent one does; the elapsed time then stays unset and
    // status_line prints "-".
    if (state.started_at && *state.started_at != 0.0) summary.elapsed_seconds = clock_->wall() - *state.started_at;
    return summary;
}

// Cuts by code points and, unlike the status line, adds no ellipsis. A limit beyond the text's
// length returns all of it.
std::string HeadlessWorkerManager::final_message(const WorkerRef& worker, std::size_t limit) {
    const std::u32string text = pyfmt::decode_utf8(usage_summary(worker).last_result);
    return pyfmt::encode_utf8(std::u32string_view(text).substr(0, limit));
}

// Joins fixed-width columns in one line; 12.3 seconds with counts 10 and 5 print as "elapsed=12s"
// and "in=10 out=5", each padded.
std::string HeadlessWorkerManager::status_line(const WorkerRef& worker) {
    const UsageSummary summary = usage_summary(worker);
    const std::string elapsed =
        summary.elapsed_seconds ? std::to_string(pyfmt::round_to_int(*summary.elapsed_seconds)) + "s" : "-";
    const std::string usage =
        "in=" + std::to_string(summary.input_tokens) + " out=" + std::to_string(summary.output_tokens);
    std::string last = summary.last_result;
    // Line feeds become blanks so that a result of several lines cannot break the one-line report.
    std::replace(last.begin(), last.end(), '\n', ' ');
    const std::u32string chars = pyfmt::decode_utf8(pyfmt::strip(last));
    last = chars.size() > 100 ? pyfmt::encode_utf8(std::u32string_view(chars).substr(0, 100)) + "\u2026"
                              : pyfmt::encode_utf8(chars);
    return pad(worker.role, 12) + " " + pad(summary.status, 20) + " elapsed=" + pad(elapsed, 8) + " " + pad(usage, 20) +
           " " + last;
}

// Chooses the running worker that started last, from the roles given. A role without a start time
// is passed over, since it cannot be ranked; none is returned when no role qualifies.
std::optional<std::string> _pick_running_role(const std::string& root, const std::string& instance,
                                              const std::vector<std::string>& roles) {
    std::optional<std::pair<double, std::string>> best;
    for (const std::string& role : roles) {
        const WorkerState state = load_state(root, instance, role);
        // A state without a process id cannot be tested and is taken at its word.
        const bool gone = state.pid && *state.pid != 0 && !worker_alive(state);
        if (state.status != "running" || !state.started_at || *state.started_at == 0.0 || gone) continue;
        const std::pair<double, std::string> key{*state.started_at, role};
        // Pairs compare by start time first, then by name: with equal starts, "tester" wins over
        // "coder", whatever the order of `roles`.
        if (!best || key > *best) best = key;
    }
    if (!best) return std::nullopt;
    return best->second;
}

}  // namespace zembrel::headless
