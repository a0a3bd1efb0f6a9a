#include "zembrel/status/render.hpp"

#include <cmath>
#include <deque>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::status {

namespace {

// The board's lines joined by line feeds and written as they come, so a long board is never
// held whole. The board ends right-stripped: only what follows the last line with more than white
// space can go, so that line and those after it wait until the end. What may go out is handed to
// the stream in pieces of a few kilobytes: a stream write per line costs more than the line.
class Lines {
public:
    explicit Lines(std::ostream& out) : out_(out) {}
    void push_back(std::string_view line) {
        if (!line.empty() && !pyfmt::is_space(line)) {
            ready_ += pending_;
            pending_.clear();
            if (ready_.size() >= kFlushBytes) {
                out_ << ready_;
                ready_.clear();
            }
        }
        if (any_) pending_ += '\n';
        pending_ += line;
        any_ = true;
    }
    void emplace_back(std::string_view line = "") { push_back(line); }
    bool empty() const { return !any_; }
    void finish() { out_ << ready_ << pyfmt::rstrip(pending_) << '\n'; }

private:
    static constexpr std::size_t kFlushBytes = 16 * 1024;

    std::ostream& out_;
    std::string ready_{};
    std::string pending_{};
    bool any_ = false;
};

void add_items(Lines& lines, const char* header, const std::vector<Item>& items) {
    if (items.empty()) return;
    lines.emplace_back(header);
    for (const Item& item : items) {
        std::string line = "  " + item.role + ": " + item.detail;
        if (const std::string age = _ago(item.age_seconds); !age.empty()) line += "  (" + age + ")";
        lines.push_back(line);
    }
    lines.emplace_back();
}

bool is_set(const std::optional<std::string>& text) { return text && !text->empty(); }

void add_runs(Lines& lines, const std::deque<Run>& runs) {
    if (runs.empty()) return;
    lines.emplace_back("Working");
    // Two lines per run, built in buffers kept across the runs of a long board.
    std::string head;
    std::string counts;
    for (const Run& run : runs) {
        head.assign("  ");
        if (run.holder) head += *run.holder;
        head += " holds ";
        head += is_set(run.item) ? std::string_view(*run.item) : std::string_view("a request");
        if (is_set(run.dispatched_by)) {
            head += ", dispatched by ";
            head += *run.dispatched_by;
        }
        if (const std::string age = _ago(run.age_seconds); !age.empty()) {
            head += ' ';
            head += age;
            head += " ago";
        }
        if (is_set(run.expect)) {
            head += " (expected ";
            head += *run.expect;
            head += ')';
        }
        lines.push_back(head);
        counts.assign("    ");
        counts += std::to_string(run.hops);
        counts += " hop(s), ";
        counts += std::to_string(run.artifacts.size());
        counts += " artifact(s)";
        if (run.bounces != 0) {
            counts += ", ";
            counts += std::to_string(run.bounces);
            counts += " bounce(s)";
        }
        lines.push_back(counts);
    }
    lines.emplace_back();
}

}  // namespace

std::string _ago(std::optional<double> seconds) {
    if (!seconds) return "";
    const double value = *seconds;
    if (value < 90) return std::to_string(pyfmt::trunc_to_int(value)) + "s";
    if (value < 5400) return std::to_string(static_cast<long long>(std::floor(value / 60))) + "m";
    return pyfmt::fixed(value / 3600, 1) + "h";
}

std::string render(const Status& status) {
    std::ostringstream out;
    write_board(out, status);
    return std::move(out).str();
}

void write_board(std::ostream& out, const Status& status) {
    Lines lines(out);
    add_items(lines, "Waiting on you", status.waiting_on_you);
    add_items(lines, "Stalled", status.stalled);
    add_runs(lines, status.working);
    if (is_set(status.plan_line)) {
        lines.push_back(*status.plan_line);
        lines.emplace_back();
    }
    if (status.untiered != 0) {
        lines.push_back(std::to_string(status.untiered) +
                        " hop(s) dispatched with no `tier:` - see `zembrel journal` (event `tier`, detail `<role>:absent`)");
        lines.emplace_back();
    }
    if (is_set(status.raises)) {
        lines.push_back(*status.raises);
        lines.emplace_back();
    }
    if (lines.empty()) {
        out << (status.run_complete ? "Run complete. Nothing in flight.\n"
                                    : "Nothing in flight, and nothing waiting on you.\n");
        if (is_set(status.spend)) out << "\n" << *status.spend << "\n";
        return;
    }
    if (is_set(status.spend)) {
        lines.push_back(*status.spend);
        lines.emplace_back();
    }
    lines.finish();
}

}  // namespace zembrel::status
