// One run of the fake agent: its turns, hooks, markers, transcript and what its screen shows.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent.hpp"
#include "child.hpp"
#include "event_log.hpp"
#include "hooks.hpp"
#include "input.hpp"
#include "options.hpp"
#include "settings.hpp"
#include "terminal.hpp"
#include "transcript.hpp"
#include "turn_plan.hpp"

namespace fake_agent {

struct Setup {
    AgentKind kind;
    Options options;
    Settings settings;
    std::string cwd;
    std::string session_id;
    LoadedHooks hooks;
    bool offer_trust = false;  // codex started bare: offer to trust its untrusted hooks
};

// Receives the stream-JSON events of a headless run; empty for an interactive one.
using StreamSink = std::function<void(const nlohmann::ordered_json&)>;

class Session {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the session: its SessionStart hooks run, and it becomes ready after the ready delay
    // (never, in "never-ready" mode). A headless session (non-empty `sink`) takes `prompt` as its
    // one turn and ends after it.
    Session(Setup setup, const EventLog& log, StreamSink sink);

    void on_key(const Key& key);
    // Moves timers and running commands on; call after every wake-up.
    void tick();
    // Milliseconds the caller may sleep before the next tick is due (-1: until a key comes).
    int wait_ms() const;
    bool finished() const { return phase_ == Phase::done; }
    // Whether the screen changed since the last call.
    bool take_dirty();
    // The lines the screen shows in a terminal of `size` (the caller keeps the last that fit).
    std::vector<std::string> screen(TerminalSize size) const;
    // Ends the session at once, without its SessionEnd hooks (the terminal went away).
    void abandon(const std::string& why);

private:
    enum class Phase { starting, trust, idle, prompt_hooks, working, hooks, ending, done };
    struct HookRun;
    using Done = std::function<void(int status, const std::string& out, const std::string& err, bool timed_out)>;

    bool interactive() const { return !sink_; }
    // A turn runs: its prompt's hooks, its work, or its Stop hooks (Claude Code runs those inside
    // the turn, and its interrupt keys abort them).
    bool in_turn() const {
        return phase_ == Phase::prompt_hooks || phase_ == Phase::working || (phase_ == Phase::hooks && !running_hook_.empty());
    }
    void become_ready();
    void submit(const std::string& text, bool hooks_ran = false);
    // `hooks_ran`: the prompt's UserPromptSubmit hooks ran when it was queued.
    void start_turn(const std::string& text, bool continuation, bool hooks_ran = false);
    // Claude Code runs a queued prompt's UserPromptSubmit hooks once it is queued (2.1.348: half a
    // second after the Enter), not when its turn starts: started here when due, one prompt at a
    // time, beside whatever the running turn runs.
    void run_queued_prompt_hooks();
    // Starts the turn of the first queued prompt once the session is idle: its hooks run at its
    // start when they were not due yet, the turn waits for them while they run, and a prompt they
    // refused is dropped.
    void take_queued();
    void begin_work();
    void next_step();
    void finish_work();
    void end_turn();
    void interrupt();
    void become_idle();
    void new_conversation();
    void begin_exit(const std::string& reason);
    void set_phase(Phase phase);
    void run_turn_end_hooks(const std::string& event_name);

    // `beside`: the hooks of a queued prompt, run in their own slot beside the turn's own.
    void run_hooks(HookEvent event, nlohmann::ordered_json extra, const std::string& tool,
                   std::function<void(const HookAnswer&)> then, bool beside = false);
    void next_hook(const std::shared_ptr<HookRun>& run);
    void start_child(const std::string& command, const std::string& input, double timeout, Done done,
                     bool beside = false);
    nlohmann::ordered_json payload(HookEvent event) const;
    void write_marker(const std::string& suffix, const std::string& text);
    void write_file(const Step& step);
    Tokens tokens_of_turn() const;
    void emit_result(bool is_error, const std::string& text);

    Setup setup_;
    const EventLog& log_;
    StreamSink sink_;
    Phase phase_ = Phase::starting;
    Clock::time_point ready_at_;
    bool start_hooks_done_ = false;
    std::string model_;
    std::string generation_id_;
    Transcript transcript_;

    Input input_;
    // The input as it was when Enter last took it: an interrupt may give it back.
    Input entered_;
    // Until when a second Ctrl-C on the empty idle prompt exits (the first only arms it).
    Clock::time_point exit_armed_until_{};
    struct Queued {
        std::string text;
        Clock::time_point hooks_at{};  // when its UserPromptSubmit hooks are due (claude)
        enum class Hooks { at_turn, due, running, done } hooks = Hooks::at_turn;
        bool refused = false;
        std::string reason{};
    };
    std::deque<std::shared_ptr<Queued>> queued_;
    // The queued prompt whose turn waits for its hooks, which run since it was queued.
    std::shared_ptr<Queued> awaiting_hooks_;
    std::int64_t enters_to_ignore_ = 0;
    std::int64_t pastes_to_lose_ = 0;

    int turn_ = 0;
    std::string prompt_;
    TurnPlan plan_;
    Clock::time_point work_deadline_;
    // When the turn's work began, and the whole seconds since then the screen shows: the real
    // programs count a running turn's seconds on its busy line, so its screen changes each second.
    Clock::time_point work_started_;
    long shown_seconds_ = 0;
    // The turn-end hook event whose run the busy line names ("Stop"; "" for hooks outside a turn).
    std::string running_hook_;
    std::size_t next_step_ = 0;
    bool steps_done_ = false;
    int stop_blocks_ = 0;
    bool stop_hook_active_ = false;
    bool exit_requested_ = false;
    Tokens usage_total_;

    std::vector<std::string> body_;
    bool dirty_ = true;

    struct Job {
        std::unique_ptr<Child> child;
        Done done;
    };
    std::optional<Job> job_;
    // The hook of a queued prompt, which runs beside the turn's own.
    std::optional<Job> beside_job_;
};

}  // namespace fake_agent
