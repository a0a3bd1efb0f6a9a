/*
 * Plays one agent session as a state machine: keys enter through on_key, elapsed time and finished
 * child processes through tick, and screen draws the current state. A prompt passes through its
 * prompt hooks, the steps of its plan, the reply and the stop hooks, after which become_idle takes
 * the next queued prompt or exits. Hooks and shell steps are child processes whose callbacks start
 * the following stage, so the order of a turn lies in those callbacks. phase_ names the current
 * stage, job_ holds its child, and beside_job_ holds the hook child of a prompt queued behind a
 * running turn.
 */
#include "session.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>

#include "input_box.hpp"
#include "text.hpp"
#include "zembrel/support/files.hpp"
#include "zembrel/support/paths.hpp"

namespace fake_agent {

namespace {

using Json = nlohmann::ordered_json;

// What Claude Code shows when an interrupt key aborts the turn's Stop hooks.
constexpr std::string_view HOOK_INTERRUPTED = "  \u23bf  Interrupted \u00b7 What should Claude do instead?";

// How long after the Enter Claude Code 2.1.348 runs the UserPromptSubmit hooks of a prompt it
// queued behind a running turn.
constexpr double kQueuedPromptHookDelaySeconds = 0.5;

// Long enough for any command a test runs through the fake's shell tool.
constexpr double kShellTimeoutSeconds = 600;
// A child's end is noticed only when tick polls it, so this bounds how late the next stage starts.
constexpr int kPollChildMs = 20;

// The rules codex and cursor-agent are drawn with around their input.
constexpr std::size_t kShortRule = 40;
// What Codex 0.177.3 draws in its empty input.
constexpr std::string_view kCodexEmptyInputHint = "Ask Codex to do anything";

// The cast is needed because fractional seconds do not convert implicitly to a clock's whole
// ticks; what is smaller than a tick is cut off.
Session::Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Session::Clock::duration>(std::chrono::duration<double>(s));
}

// The tool name and input of the agent's file-writing tool.
std::pair<std::string, Json> write_tool(AgentKind kind, const std::string& path, const std::string& content) {
    // Each content line becomes an added line of the patch: "a\nb" gives "+a" and "+b" between the
    // file header and the end mark. Hooks see this text, while write_file writes the step's
    // content directly.
    if (kind == AgentKind::codex) {
        std::string patch = "*** Begin Patch\n*** Add File: " + path + "\n";
        for (const auto& line : split(content, '\n')) patch += "+" + line + "\n";
        return {"apply_patch", Json{{"command", patch + "*** End Patch\n"}}};
    }
    return {"Write", Json{{"file_path", path}, {"content", content}}};
}

}  // namespace

// One pass over the hooks of an event. The callback of the running child holds it by shared_ptr,
// so it lives from hook to hook; when that child is dropped, the pass ends and `then` is not
// called.
struct Session::HookRun {
    std::vector<Hook> hooks;
    // Index of the hook to start next; equal to hooks.size() once the last one has answered.
    std::size_t next = 0;
    Json payload;
    // Keeps its default until a hook refuses; the first refusal then stays.
    HookAnswer answer;
    // True puts the children in beside_job_, so they can run while job_ serves the turn.
    bool beside = false;
    std::function<void(const HookAnswer&)> then;
};

Session::Session(Setup setup, const EventLog& log, StreamSink sink)
    : setup_(std::move(setup)),
      log_(log),
      sink_(std::move(sink)),
      ready_at_(Clock::now() + seconds(setup_.settings.ready_delay)),
      model_(setup_.options.model.value_or(setup_.settings.default_model)),
      generation_id_(new_uuid()),
      transcript_(transcript_path(setup_.cwd, setup_.session_id), setup_.session_id, setup_.cwd),
      input_(setup_.kind == AgentKind::claude),
      entered_(input_),
      enters_to_ignore_(setup_.settings.ignore_enters),
      pastes_to_lose_(setup_.settings.lose_pastes) {
    // The one-shot output begins with this record, sent before the start hooks so that it precedes
    // whatever they lead to.
    if (!interactive()) {
        sink_(Json{{"type", "system"},
                   {"subtype", "init"},
                   {"session_id", setup_.session_id},
                   {"cwd", setup_.cwd},
                   {"model", model_},
                   {"tools", Json(setup_.options.tools.value_or(std::vector<std::string>{}))},
                   {"permissionMode", setup_.options.permission_mode.value_or("default")}});
    }
    Json start{{"source", setup_.options.resume ? "resume" : "startup"}};
    if (setup_.kind == AgentKind::claude) start["model"] = model_;
    // With no matching hook the callback runs inside this call, and its tick may make the session
    // ready, and even submit the first prompt, before the constructor returns. The members must
    // therefore be complete by here.
    run_hooks(HookEvent::session_start, start, "", [this](const HookAnswer&) {
        start_hooks_done_ = true;
        tick();
    });
}

// Reading clears the flag, so a caller that gets true has to redraw: the next call reports only
// later changes.
bool Session::take_dirty() {
    const bool was = dirty_;
    dirty_ = false;
    return was;
}

// Leaving the hooks phase drops the hook's name, which would otherwise keep tick counting seconds
// and turn up on a later busy line.
void Session::set_phase(Phase phase) {
    phase_ = phase;
    if (phase != Phase::hooks) running_hook_.clear();
    dirty_ = true;
}

// A turn's end hooks, which Claude Code runs as part of the turn: its busy line names them and
// goes on counting, and "esc to interrupt" stays on screen until they are done.
void Session::run_turn_end_hooks(const std::string& event_name) {
    // For the other kinds running_hook_ stays empty, so the screen says that hooks run without
    // naming one and the seconds stand still.
    set_phase(Phase::hooks);
    if (setup_.kind == AgentKind::claude) running_hook_ = event_name;
}

// Advances whatever is due and is harmless to call early. Finished children come first, because
// their callbacks may change the phase that the later checks read.
void Session::tick() {
    // The job is moved out and the slot emptied before its callback runs, since the callback often
    // starts the next child in the same slot. Emptying it afterwards would drop that new child.
    if (job_ && job_->child->poll()) {
        Job job = std::move(*job_);
        job_.reset();
        job.done(job.child->exit_status(), job.child->out(), job.child->err(), job.child->timed_out());
    }
    if (beside_job_ && beside_job_->child->poll()) {
        Job job = std::move(*beside_job_);
        beside_job_.reset();
        job.done(job.child->exit_status(), job.child->out(), job.child->err(), job.child->timed_out());
    }
    run_queued_prompt_hooks();
    const auto now = Clock::now();
    // Readiness needs both the start hooks' end and the delay. The phase leaves starting here, so
    // this happens once.
    if (phase_ == Phase::starting && start_hooks_done_ && now >= ready_at_ && setup_.settings.mode != Mode::never_ready) {
        become_ready();
    }
    // The later of the two decides: with 2 busy seconds and a shell step of 5, the turn ends after
    // about 5. A hanging plan never gets here and waits for an interrupt or an exit.
    if (phase_ == Phase::working && steps_done_ && !plan_.hang && now >= work_deadline_) finish_work();
    if (phase_ == Phase::working || !running_hook_.empty()) {
        const long elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - work_started_).count();
        // Redraws once per whole second instead of on every tick.
        if (elapsed != shown_seconds_) {
            shown_seconds_ = elapsed;
            dirty_ = true;
        }
    }
}

// How long the caller may sleep before tick has work: -1 when no timer is pending, 0 when one is
// already due.
int Session::wait_ms() const {
    if (job_ || beside_job_) return kPollChildMs;
    const auto until = [](Clock::time_point at) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
        // The cast cuts fractions, so one millisecond is added: 1.7 ms left becomes 1, then 2, and
        // the wake-up falls after the deadline instead of just before it. Waits are capped at a
        // minute.
        return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60'000));
    };
    int wait = -1;
    // A negative `wait` means no timer so far, so the first one replaces it instead of losing to
    // it in the minimum.
    const auto sooner = [&wait](int ms) { wait = wait < 0 ? ms : std::min(wait, ms); };
    for (const auto& queued : queued_) {
        // Prompts are queued in time order with the same delay, so the first due one is the
        // earliest and the search can stop.
        if (queued->hooks == Queued::Hooks::due) {
            sooner(until(queued->hooks_at));
            break;
        }
    }
    if (phase_ == Phase::starting && setup_.settings.mode != Mode::never_ready) sooner(until(ready_at_));
    if (phase_ == Phase::working) {
        // Woken at the next whole second too, to count it on the busy line.
        const Clock::time_point next_second = work_started_ + seconds(static_cast<double>(shown_seconds_ + 1));
        sooner(until(next_second));
        if (!plan_.hang) sooner(until(work_deadline_));
    }
    return wait;
}

void Session::become_ready() {
    // Holds the session at the trust question. on_key clears offer_trust and calls this again, and
    // only then is "ready" logged.
    if (setup_.offer_trust && !setup_.hooks.untrusted_keys.empty()) {
        set_phase(Phase::trust);
        return;
    }
    log_.write("ready");
    become_idle();
    // become_idle above does not end a one-shot session while turn_ is 0, which leaves room to
    // submit here. A missing prompt goes in as "", which submit turns into a turn in this mode.
    if (!interactive()) {
        submit(setup_.options.prompt.value_or(""));
    } else if (setup_.options.prompt) {
        submit(*setup_.options.prompt);
    }
}

// The early checks are ordered by phase, and each returns before the editing keys below. Only keys
// that reach the end mark the screen dirty here.
void Session::on_key(const Key& key) {
    if (phase_ == Phase::ending || phase_ == Phase::done) return;
    // Before the prompt exists there is no arming: a single press leaves.
    if (key.kind == Key::Kind::ctrl_c && (phase_ == Phase::starting || phase_ == Phase::trust)) {
        begin_exit("other");
        return;
    }
    // Stands before the phase checks, so a paste sent during startup or at the trust question also
    // uses up one of the losses.
    if (key.kind == Key::Kind::paste && pastes_to_lose_ > 0) {
        --pastes_to_lose_;
        log_.write("paste-lost", {{"text", key.text}});
        return;
    }
    if (phase_ == Phase::starting) {
        // As with Claude Code, text that reached the terminal before the program read it is
        // taken once it does: it shows in the input line when that is first drawn.
        if (key.kind == Key::Kind::text) input_.type(key.text);
        if (key.kind == Key::Kind::paste) input_.paste(key.text);
        // Other keys pressed during startup are dropped, Enter among them, so early text waits in
        // the box unsent.
        if (key.kind == Key::Kind::newline) input_.type("\n");
        return;
    }
    if (phase_ == Phase::trust) {
        const bool trust = key.kind == Key::Kind::enter || (key.kind == Key::Kind::text && key.text == "1");
        // Keys that are no answer leave the question standing.
        if (!trust && !(key.kind == Key::Kind::text && key.text == "2")) return;
        if (trust) {
            // The trust is written first and the hooks loaded afterwards, because setup_.hooks
            // still holds what was read before the answer.
            trust_codex_hooks(setup_.hooks.codex_config, setup_.hooks.untrusted_keys);
            log_.write("trust", {{"config", setup_.hooks.codex_config}, {"keys", setup_.hooks.untrusted_keys}});
            setup_.hooks = load_hooks(setup_.kind, setup_.options, setup_.cwd);
        }
        // Cleared before become_ready, since after answer 2 the untrusted keys are still listed
        // and the question would come back.
        setup_.offer_trust = false;
        become_ready();
        return;
    }
    // Read before the key acts, because an interrupt below changes the phase.
    const bool turn_running = in_turn();
    switch (key.kind) {
        case Key::Kind::text: input_.type(key.text); break;
        case Key::Kind::paste: input_.paste(key.text); break;
        case Key::Kind::newline: input_.type("\n"); break;
        case Key::Kind::backspace: input_.backspace(); break;
        case Key::Kind::ctrl_u: input_.clear(); break;
        case Key::Kind::escape:
            if (turn_running) {
                interrupt();
            } else {
                input_.clear();
            }
            break;
        case Key::Kind::ctrl_c:
            // As Claude Code: at the prompt every press arms the exit for a second, the one that
            // empties a text too, and a press while armed quits whatever was typed since.
            if (!turn_running && Clock::now() < exit_armed_until_) {
                begin_exit("prompt_input_exit");
            } else if (!input_.empty()) {
                // With text in the box during a turn, the first press only empties it; a second
                // one interrupts.
                input_.clear();
                if (!turn_running) exit_armed_until_ = Clock::now() + std::chrono::seconds(1);
            } else if (turn_running) {
                interrupt();
            } else {
                exit_armed_until_ = Clock::now() + std::chrono::seconds(1);
            }
            break;
        case Key::Kind::ctrl_d:
            // Ignored while there is text. With an empty box it leaves at once, even during a
            // turn.
            if (input_.empty()) begin_exit("prompt_input_exit");
            break;
        case Key::Kind::enter: {
            const std::string text = input_.text();
            // Blank text is neither sent nor removed from the box.
            if (trim(text).empty()) break;
            if (setup_.settings.mode == Mode::ignore_enter || enters_to_ignore_ > 0) {
                // The mode ignores each Enter without counting; the counter ignores a fixed number
                // and lets later ones through. The text stays in the box either way.
                if (enters_to_ignore_ > 0) --enters_to_ignore_;
                log_.write("enter-ignored", {{"input", text}});
                return;
            }
            // Copied before clearing, so that interrupt can restore the prompt with its pastes.
            entered_ = input_;
            input_.clear();
            // The exit commands do not wait in the queue: they take effect in the middle of a
            // turn.
            if (phase_ == Phase::idle || trim(text) == "/exit" || trim(text) == "/quit") {
                submit(text);
            } else {
                auto queued = std::make_shared<Queued>(Queued{.text = text});
                if (setup_.kind == AgentKind::claude) {
                    // An Enter at time t has its hooks due at t + 0.5 s, whether or not the turn
                    // ahead has ended by then.
                    queued->hooks = Queued::Hooks::due;
                    queued->hooks_at = Clock::now() + seconds(kQueuedPromptHookDelaySeconds);
                }
                queued_.push_back(std::move(queued));
                log_.write("queued", {{"text", text}});
            }
            break;
        }
    }
    dirty_ = true;
}

// Starts the hooks of the first queued prompt whose time has come, in the second child slot, so
// the running turn keeps its own.
void Session::run_queued_prompt_hooks() {
    if (beside_job_ || phase_ == Phase::ending || phase_ == Phase::done) return;
    for (const auto& queued : queued_) {
        if (queued->hooks != Queued::Hooks::due) continue;
        if (Clock::now() < queued->hooks_at) return;  // one at a time, in their order
        // Set before run_hooks, whose callback can run inside the call when there is no hook to
        // start. Set afterwards, it would overwrite `done`, and the prompt would wait for an
        // answer that has already come.
        queued->hooks = Queued::Hooks::running;
        run_hooks(
            HookEvent::user_prompt_submit, Json{{"prompt", queued->text}}, "",
            [this, entry = queued](const HookAnswer& answer) {
                // `entry` shares ownership, so the answer has somewhere to go even when the prompt
                // has left the queue.
                entry->hooks = Queued::Hooks::done;
                entry->refused = answer.refused;
                entry->reason = answer.reason;
                dirty_ = true;
                // take_queued had already removed this prompt in order to wait for it. Back at the
                // front and in the idle phase, it is picked up by the call below with its answer
                // known.
                if (awaiting_hooks_ == entry) {
                    awaiting_hooks_.reset();
                    set_phase(Phase::idle);
                    queued_.push_front(entry);
                }
                // Does nothing while a turn is running; the answer then waits in the entry for
                // become_idle.
                take_queued();
            },
            /*beside=*/true);
        // The callback may have changed queued_ during the call, so the loop must not go on with
        // its iterator.
        return;
    }
}

// Sends queued prompts as long as the session stays idle. A command such as /model leaves it idle
// and the loop goes on; a prompt that starts work changes the phase and ends it.
void Session::take_queued() {
    while (phase_ == Phase::idle && !queued_.empty()) {
        // A copy of the pointer, because popping removes the queue's own.
        const std::shared_ptr<Queued> next = queued_.front();
        queued_.pop_front();
        dirty_ = true;
        switch (next->hooks) {
            case Queued::Hooks::at_turn:
            case Queued::Hooks::due:
                // Its turn comes before its hooks were due: they run as the turn starts.
                next->hooks = Queued::Hooks::at_turn;
                // Without hooks_ran, start_turn runs the prompt hooks itself.
                submit(next->text);
                break;
            case Queued::Hooks::running:
                // The turn is under way; it begins its work once the hooks have answered.
                awaiting_hooks_ = next;
                set_phase(Phase::prompt_hooks);
                return;
            case Queued::Hooks::done:
                // A refused prompt is dropped without a turn, and the next one gets its chance.
                if (next->refused) {
                    log_.write("prompt-blocked", {{"reason", next->reason}});
                    body_.push_back("  \u23bf  UserPromptSubmit operation blocked by hook: " +
                                    std::string(trim(next->reason)));
                    break;
                }
                // The flag keeps the hooks from running a second time for the same prompt.
                submit(next->text, /*hooks_ran=*/true);
                break;
        }
    }
}

// Commands are recognised in the trimmed text, while a turn receives the text as typed.
void Session::submit(const std::string& text, bool hooks_ran) {
    log_.write("submit", {{"text", text}});
    const std::string command(trim(text));
    if (command == "/exit" || command == "/quit") {
        begin_exit("prompt_input_exit");
    } else if (command == "/new" || command == "/clear") {
        new_conversation();
    } else if (command.rfind("/model ", 0) == 0) {
        // 7 is the length of "/model ", so "/model opus" gives "opus". A bare "/model" does not
        // match and becomes an ordinary turn.
        model_ = std::string(trim(command.substr(7)));
        log_.write("model", {{"model", model_}});
        body_ = {"  \u23bf  Set model to " + model_};
        dirty_ = true;
    } else if (command.empty() && interactive()) {
        return;
    } else {
        start_turn(text, false, hooks_ran);
    }
}

// `continuation` marks a turn begun by a stop hook's reason. Such a turn, like one whose hooks
// have already run, goes straight to work.
void Session::start_turn(const std::string& text, bool continuation, bool hooks_ran) {
    ++turn_;
    prompt_ = text;
    plan_ = plan_turn(text, setup_.settings.script, setup_.settings.busy_seconds, turn_);
    // Once asked for, the exit stays pending through follow-up turns until become_idle acts on it.
    exit_requested_ = exit_requested_ || plan_.exit_after;
    generation_id_ = new_uuid();
    body_.clear();
    if (!plan_.errors.empty()) {
        log_.write("command-errors", {{"errors", plan_.errors}});
        body_.push_back("  \u26a0 " + std::to_string(plan_.errors.size()) + " fake command(s) not understood");
    }
    // Recorded before the hooks answer, so a prompt they refuse is in the transcript as well.
    if (setup_.kind == AgentKind::claude) transcript_.user(text);
    if (continuation || hooks_ran) {
        begin_work();
        return;
    }
    // The phase comes first: with no hook configured, run_hooks reaches begin_work inside the
    // call, and setting it afterwards would put a working turn back to waiting.
    set_phase(Phase::prompt_hooks);
    run_hooks(HookEvent::user_prompt_submit, Json{{"prompt", text}}, "", [this](const HookAnswer& answer) {
        if (!answer.refused) {
            begin_work();
            return;
        }
        log_.write("prompt-blocked", {{"reason", answer.reason}});
        body_.push_back("  \u23bf  UserPromptSubmit operation blocked by hook: " + std::string(trim(answer.reason)));
        // turn_ has already been counted, so after this error result become_idle ends a one-shot
        // session.
        emit_result(true, answer.reason);
        become_idle();
    });
}

// Starts the clock of the turn's work; time spent in the prompt hooks is not counted. All fields
// are set before next_step, which can run through the whole plan in one call.
void Session::begin_work() {
    set_phase(Phase::working);
    work_started_ = Clock::now();
    shown_seconds_ = 0;
    work_deadline_ = Clock::now() + seconds(plan_.busy_seconds);
    next_step_ = 0;
    steps_done_ = false;
    next_step();
}

// Runs the plan one step at a time: each step's callback calls this again, so a step begins only
// after the one before it has ended.
void Session::next_step() {
    if (next_step_ == plan_.steps.size()) {
        steps_done_ = true;
        // Called directly so that a turn with no busy time left finishes now instead of at the
        // next wake-up.
        tick();
        return;
    }
    // Copied and counted before it starts, because the callback outlives this call and itself asks
    // for the following step.
    const Step step = plan_.steps[next_step_++];
    if (step.kind == Step::Kind::shell) {
        start_child(step.target, "", kShellTimeoutSeconds,
                    [this, step](int status, const std::string& out, const std::string& err, bool timed_out) {
                        log_.write("shell", {{"command", step.target}, {"status", status}, {"stdout", out},
                                             {"stderr", err}, {"timed_out", timed_out}});
                        // A failed or timed-out command is logged and the plan goes on.
                        next_step();
                    });
        return;
    }
    const auto [tool, input] = write_tool(setup_.kind, step.target, step.content);
    run_hooks(HookEvent::pre_tool_use, Json{{"tool_name", tool}, {"tool_input", input}}, tool,
              [this, step](const HookAnswer& answer) {
                  // A refusal skips this file alone; later steps still run.
                  if (answer.refused) {
                      log_.write("write-denied", {{"path", step.target}, {"reason", answer.reason}});
                      body_.push_back("  \u23bf  Write denied: " + std::string(trim(answer.reason)));
                  } else {
                      write_file(step);
                  }
                  next_step();
              });
}

void Session::write_file(const Step& step) {
    // The target is resolved against the session's directory, and the log holds the resulting
    // path.
    const std::string path = zembrel::paths::join(setup_.cwd, step.target);
    try {
        zembrel::files::atomic_write(path, step.content);
        log_.write("write", {{"path", path}, {"ok", true}});
    } catch (const std::exception& e) {
        // A failed write is logged and does not stop the turn.
        log_.write("write", {{"path", path}, {"ok", false}, {"error", e.what()}});
    }
}

void Session::write_marker(const std::string& suffix, const std::string& text) {
    if (setup_.settings.role.empty() || setup_.settings.marker_dir.empty()) {
        log_.write("marker-error", {{"reason", "no role or no ZEMBREL_MARKER_DIR"}});
        body_.push_back("  \u26a0 cannot write a ." + suffix + " marker: no role or marker directory");
        return;
    }
    // Role "chief" with suffix "done" gives "chief.done" in the marker directory.
    const std::string path = zembrel::paths::join(setup_.settings.marker_dir, setup_.settings.role + "." + suffix);
    // The file ends with a newline: "ok" becomes "ok\n", "ok\n" stays as it is, and an empty text
    // becomes a single newline. The log keeps the text as given.
    const std::string content = text.empty() || text.back() != '\n' ? text + "\n" : text;
    try {
        // Whole or not at all: the hand-off may read the marker the moment it appears.
        zembrel::files::atomic_write(path, content);
        log_.write("marker", {{"path", path}, {"text", text}, {"ok", true}});
    } catch (const std::exception& e) {
        log_.write("marker", {{"path", path}, {"text", text}, {"ok", false}, {"error", e.what()}});
    }
}

Tokens Session::tokens_of_turn() const {
    if (plan_.tokens) return *plan_.tokens;
    // Without counts in the plan, byte lengths stand in: prompt "hello" and reply "ok" count as 5
    // and 2, with nothing cached.
    return Tokens{static_cast<std::int64_t>(prompt_.size()), static_cast<std::int64_t>(plan_.reply.size()), 0, 0};
}

// Ends the work of a turn in one of two ways: a usage limit shows its banner and runs the failure
// hooks, while a normal end writes markers, transcript and reply before the stop hooks run.
void Session::finish_work() {
    if (plan_.limit) {
        const std::string banner = limit_banner(setup_.kind, *plan_.limit);
        log_.write("limit", {{"banner", banner}});
        body_.push_back(banner);
        if (!interactive()) {
            sink_(Json{{"type", "assistant"},
                       {"message", {{"type", "message"}, {"role", "assistant"}, {"model", model_},
                                    {"content", Json::array({{{"type", "text"}, {"text", banner}}})}}},
                       {"session_id", setup_.session_id}});
        }
        // Sent before the failure hooks, as their answer cannot change the outcome. This return
        // also skips the markers, the token totals and the transcript entry.
        emit_result(true, banner);
        run_turn_end_hooks("StopFailure");
        run_hooks(HookEvent::stop_failure, Json{{"error", "rate_limit"}}, "", [this](const HookAnswer&) { become_idle(); });
        return;
    }
    // Written before end_turn, so the stop hooks find the markers in place.
    if (plan_.done_marker) write_marker("done", *plan_.done_marker);
    if (plan_.blocked_marker) write_marker("blocked", *plan_.blocked_marker);
    const Tokens tokens = tokens_of_turn();
    // Adds up over all turns, those forced by a stop hook included; emit_result reports the sum.
    usage_total_.input += tokens.input;
    usage_total_.output += tokens.output;
    usage_total_.cache_read += tokens.cache_read;
    usage_total_.cache_write += tokens.cache_write;
    // Built from the first eight characters of the turn's id and its number, in the form
    // "msg_fake_1a2b3c4d_2" for turn 2.
    const std::string message_id = "msg_fake_" + generation_id_.substr(0, 8) + "_" + std::to_string(turn_);
    if (setup_.kind == AgentKind::claude) transcript_.assistant(message_id, model_, plan_.reply, tokens);
    if (!interactive()) {
        sink_(Json{{"type", "assistant"},
                   {"message",
                    {{"id", message_id}, {"type", "message"}, {"role", "assistant"}, {"model", model_},
                     {"content", Json::array({{{"type", "text"}, {"text", plan_.reply}}})},
                     {"usage", {{"input_tokens", tokens.input}, {"output_tokens", tokens.output},
                                {"cache_read_input_tokens", tokens.cache_read},
                                {"cache_creation_input_tokens", tokens.cache_write}}}}},
                   {"session_id", setup_.session_id}});
    }
    const auto reply = split(plan_.reply, '\n');
    for (std::size_t i = 0; i < reply.size(); ++i) {
        // The first line stands behind the bullet and the others are indented by two blanks.
        body_.push_back(i == 0 ? std::string(look(setup_.kind).reply_bullet) + " " + reply[i] : "  " + reply[i]);
    }
    log_.write("turn-end", {{"turn", turn_}, {"reply", plan_.reply}});
    end_turn();
}

void Session::end_turn() {
    run_turn_end_hooks("Stop");
    // The stop payload differs by kind: cursor gets a status, the others learn whether this turn
    // was itself begun by a stop hook.
    Json extra = setup_.kind == AgentKind::cursor ? Json{{"status", "completed"}} : Json{{"stop_hook_active", stop_hook_active_}};
    run_hooks(HookEvent::stop, extra, "", [this](const HookAnswer& answer) {
        // With a limit of 2, the first two refusals each start another turn, and a third is passed
        // over so that the session can become idle.
        if (answer.refused && stop_blocks_ < setup_.settings.max_stop_blocks) {
            ++stop_blocks_;
            stop_hook_active_ = true;
            log_.write("stop-blocked", {{"reason", answer.reason}});
            // The hook's reason becomes the next prompt, and `true` spares it the prompt hooks.
            start_turn(answer.reason, true);
            return;
        }
        // Reached only when no further turn follows, so a one-shot run reports one result, with
        // the last turn's reply.
        emit_result(false, plan_.reply);
        become_idle();
    });
}

void Session::emit_result(bool is_error, const std::string& text) {
    if (interactive()) return;
    sink_(Json{{"type", "result"},
               {"subtype", is_error ? "error_during_execution" : "success"},
               {"is_error", is_error},
               {"num_turns", turn_},
               {"result", text},
               {"session_id", setup_.session_id},
               {"total_cost_usd", 0},
               {"usage", {{"input_tokens", usage_total_.input}, {"output_tokens", usage_total_.output},
                          {"cache_read_input_tokens", usage_total_.cache_read},
                          {"cache_creation_input_tokens", usage_total_.cache_write}}}});
}

// Stops the current turn by dropping its child, whose callback then never runs and so cannot carry
// the turn on. beside_job_ is left alone: hooks for a prompt still in the queue go on and record
// their answer.
void Session::interrupt() {
    awaiting_hooks_.reset();  // a queued prompt whose turn waited for its hooks goes with it
    // The reply is already complete in this phase, so it stays on screen and the prompt is not put
    // back.
    if (phase_ == Phase::hooks) {
        // The turn-end hooks stop where they are (the running one killed with its process
        // group), the rest never run, and nothing they would have answered counts.
        const std::string hook = running_hook_;
        job_.reset();
        log_.write("interrupt", {{"turn", turn_}, {"hook", hook}});
        body_.push_back(std::string(HOOK_INTERRUPTED));
        become_idle();
        return;
    }
    job_.reset();
    log_.write("interrupt", {{"turn", turn_}});
    // Text typed during the turn is kept: the prompt returns only to an empty box.
    if (setup_.settings.interrupt_restores && input_.empty()) {
        // As in Claude Code, the prompt's pastes come back as placeholders, numbered anew (when
        // it is the one Enter took, not a queued prompt or a Stop hook's reason).
        if (entered_.text() == prompt_) {
            input_.put_back(entered_);
        } else {
            input_.type(prompt_);
        }
    }
    body_ = {std::string(look(setup_.kind).interrupted)};
    if (setup_.kind == AgentKind::claude) transcript_.user("[Request interrupted by user]");
    // Cursor's stop hooks run after an interrupt too, with the status telling them so, and the
    // session is idle only once they are done.
    if (setup_.kind == AgentKind::cursor) {
        set_phase(Phase::hooks);
        run_hooks(HookEvent::stop, Json{{"status", "aborted"}}, "", [this](const HookAnswer&) { become_idle(); });
        return;
    }
    become_idle();
}

// The common end of startup, turns and conversation changes. The stop counters are reset here and
// not in start_turn, so they span one prompt with all its follow-up turns.
void Session::become_idle() {
    set_phase(Phase::idle);
    stop_blocks_ = 0;
    stop_hook_active_ = false;
    // The exit is checked before the queue, so waiting prompts are not sent once it was asked for.
    // A one-shot session leaves after its first prompt; with turn_ still 0 it is only just ready.
    if (exit_requested_ || (!interactive() && turn_ > 0)) {
        begin_exit(interactive() ? "prompt_input_exit" : "other");
    } else {
        take_queued();
    }
}

// Swaps the session id between two hook runs, so the end hooks report the old conversation and the
// start hooks the new one. turn_ and the token totals carry on.
void Session::new_conversation() {
    set_phase(Phase::hooks);
    run_hooks(HookEvent::session_end, Json{{"reason", "clear"}}, "", [this](const HookAnswer&) {
        // The id must change before the transcript is made and before the next payload is built,
        // as both read it.
        setup_.session_id = new_uuid();
        transcript_ = Transcript(transcript_path(setup_.cwd, setup_.session_id), setup_.session_id, setup_.cwd);
        body_.clear();
        log_.write("new-session", {{"session_id", setup_.session_id}, {"transcript_path", transcript_.path()}});
        run_hooks(HookEvent::session_start, Json{{"source", "clear"}}, "", [this](const HookAnswer&) { become_idle(); });
    });
}

void Session::begin_exit(const std::string& reason) {
    // A second request changes nothing, so the end hooks run once.
    if (phase_ == Phase::ending || phase_ == Phase::done) return;
    // Both children are dropped first, so that no callback of the old turn can move the phase on
    // and the end hooks find job_ free.
    job_.reset();
    beside_job_.reset();
    set_phase(Phase::ending);
    log_.write("exit", {{"reason", reason}});
    run_hooks(HookEvent::session_end, Json{{"reason", reason}}, "", [this](const HookAnswer&) { set_phase(Phase::done); });
}

// Ends at once without session-end hooks, unlike begin_exit, and cuts short an exit already under
// way.
void Session::abandon(const std::string& why) {
    job_.reset();
    beside_job_.reset();
    log_.write("abandon", {{"reason", why}});
    set_phase(Phase::done);
}

// The fields common to a kind's events; run_hooks adds those of the single event. Cursor has its
// own set and returns early.
Json Session::payload(HookEvent event) const {
    const std::string name(hook_event_name(setup_.kind, event));
    Json p;
    if (setup_.kind == AgentKind::cursor) {
        p["conversation_id"] = setup_.session_id;
        p["generation_id"] = generation_id_;
        p["hook_event_name"] = name;
        p["workspace_roots"] = Json::array({setup_.cwd});
        return p;
    }
    p["session_id"] = setup_.session_id;
    // The key is present for codex as well, with null in place of a path.
    p["transcript_path"] = setup_.kind == AgentKind::claude ? Json(transcript_.path()) : Json(nullptr);
    p["cwd"] = setup_.cwd;
    p["hook_event_name"] = name;
    if (setup_.kind == AgentKind::claude) {
        p["permission_mode"] = setup_.options.permission_mode.value_or("default");
    } else {
        p["model"] = model_;
    }
    return p;
}

// Selects the hooks for the event and tool and runs them one after another. With none to run,
// `then` is called before this returns, so callers set their phase beforehand.
void Session::run_hooks(HookEvent event, Json extra, const std::string& tool, std::function<void(const HookAnswer&)> then,
                        bool beside) {
    auto run = std::make_shared<HookRun>();
    run->beside = beside;
    run->hooks = hooks_for(setup_.hooks.table, std::string(hook_event_name(setup_.kind, event)), tool);
    // Built once per run: all its hooks get the same payload, even if the session changes
    // meanwhile.
    run->payload = payload(event);
    // Event fields follow the common ones and replace any of the same name.
    for (const auto& [key, value] : extra.items()) run->payload[key] = value;
    run->then = std::move(then);
    next_hook(run);
}

void Session::next_hook(const std::shared_ptr<HookRun>& run) {
    // The end of the chain, and of an empty list straight away.
    if (run->next == run->hooks.size()) {
        run->then(run->answer);
        return;
    }
    const Hook hook = run->hooks[run->next++];
    // A hook with no positive timeout of its own gets the session's setting.
    const double timeout = hook.timeout > 0 ? hook.timeout : setup_.settings.hook_timeout;
    start_child(hook.command, dump(run->payload) + "\n", timeout,
                [this, run, hook](int status, const std::string& out, const std::string& err, bool timed_out) {
                    const HookAnswer answer = read_answer(status, std::string(trim(out)), err);
                    log_.write("hook", {{"hook_event_name", run->payload["hook_event_name"]},
                                        {"command", hook.command},
                                        {"source", hook.source},
                                        {"input", run->payload},
                                        {"status", status},
                                        {"stdout", out},
                                        {"stderr", err},
                                        {"timed_out", timed_out},
                                        {"refused", answer.refused}});
                    // The first refusal and its reason are kept, yet the remaining hooks still
                    // run.
                    if (answer.refused && !run->answer.refused) run->answer = answer;
                    next_hook(run);
                },
                run->beside);
}

// Starts a command in the chosen slot, replacing a child still held there. `done` gets the outcome
// later from tick, or within this call when the start fails, so callers must be ready for both.
void Session::start_child(const std::string& command, const std::string& input, double timeout, Done done,
                          bool beside) {
    std::vector<std::pair<std::string, std::string>> environment;
    if (setup_.kind == AgentKind::claude) environment.emplace_back("CLAUDE_PROJECT_DIR", setup_.cwd);
    try {
        (beside ? beside_job_ : job_) =
            Job{std::make_unique<Child>(command, input, setup_.cwd, environment, timeout), std::move(done)};
    } catch (const std::exception& e) {
        // The members of Job are initialised in order, so a throw from Child comes before `done`
        // is moved from and it can still be called. A failed start thus looks like a command that
        // ended with status 127.
        done(127, "", e.what(), false);
    }
}

namespace {

// The busy line with the turn's seconds, as the real programs count them: "• Working (12s · esc to
// interrupt)"; Claude Code shows its interrupt hint in the status line instead, "✻ Working… (12s)".
// While a turn-end hook runs, "(running Stop hook · 12s …)".
std::string busy_line(std::string_view busy, long seconds, const std::string& hook = {}) {
    const std::string running = hook.empty() ? std::string() : "running " + hook + " hook \u00b7 ";
    const std::size_t open = busy.find('(');
    // With no bracket in the text one is added: "✻ Working…" at 3 seconds in the Stop hook gives
    // "✻ Working… (running Stop hook · 3s)". Otherwise the count goes right behind the existing
    // bracket.
    if (open == std::string_view::npos) return std::string(busy) + " (" + running + std::to_string(seconds) + "s)";
    return std::string(busy.substr(0, open + 1)) + running + std::to_string(seconds) + "s \u00b7 " +
           std::string(busy.substr(open + 1));
}

}  // namespace

// Builds the rows from top to bottom out of the current state and changes nothing. The startup,
// trust and ending phases return early, without an input box.
std::vector<std::string> Session::screen(TerminalSize size) const {
    const Look& l = look(setup_.kind);
    std::vector<std::string> lines{std::string(l.title) + " \u00b7 " + model_, "  cwd: " + setup_.cwd, ""};
    if (phase_ == Phase::starting) {
        lines.push_back("  Starting\u2026");
        return lines;
    }
    if (phase_ == Phase::trust) {
        // Shows the config file's directory: "/a/.codex/config.toml" is cut at its last slash and
        // gives "/a/.codex/hooks.json".
        lines.push_back("  Hooks in " + setup_.hooks.codex_config.substr(0, setup_.hooks.codex_config.rfind('/')) +
                        "/hooks.json are not trusted yet.");
        lines.push_back("  1. Trust all and continue");
        lines.push_back("  2. Continue without trusting");
        return lines;
    }
    for (const auto& problem : setup_.hooks.problems) lines.push_back("  \u26a0 settings: " + problem);
    lines.insert(lines.end(), body_.begin(), body_.end());
    lines.push_back("");
    switch (phase_) {
        // No seconds yet, as the clock starts in begin_work.
        case Phase::prompt_hooks: lines.push_back(std::string(l.busy)); break;
        case Phase::working: lines.push_back(busy_line(l.busy, shown_seconds_)); break;
        case Phase::hooks:
            lines.push_back(running_hook_.empty() ? std::string("  Running hooks\u2026")
                                                  : busy_line(l.busy, shown_seconds_, running_hook_));
            break;
        case Phase::ending:
        case Phase::done: lines.push_back("  Goodbye."); return lines;
        // An idle session gets a blank row where the busy line would be, so the box does not jump
        // when a turn starts.
        default: lines.push_back(""); break;
    }
    // A prompt waiting for its hooks to begin its turn has left the queue and is not counted.
    if (!queued_.empty()) lines.push_back("  " + std::to_string(queued_.size()) + " message(s) queued");
    if (setup_.kind == AgentKind::claude) {
        const auto box =
            claude_input_box(l.glyph, input_.shown(), size.cols, size.rows, setup_.options.name.value_or(""));
        // Everything but the bottom rule goes in first, so that the check below measures the rows
        // down to the last text row.
        lines.insert(lines.end(), box.begin(), box.end() - 1);
        // Claude Code's full-screen layout (2.1.348 in a pane that has shown its diff panel) keeps
        // the input's caret, at the end of its text, on the screen: when the rows down to the box's
        // last text row fill the terminal, the screen ends there, and the box's bottom rule and the
        // footer are not drawn at all. Its usual layout always draws them.
        if (setup_.settings.full_screen && rows_taken(lines, size.cols) >= size.rows) return lines;
        lines.push_back(box.back());
    } else {
        lines.push_back(rule(kShortRule));
        // Codex shows its hint, faint, in an empty input: a plain capture reads it as text.
        const std::string shown = input_.shown().empty() && setup_.kind == AgentKind::codex
                                      ? std::string(kCodexEmptyInputHint)
                                      : input_.shown();
        // Later input lines stand at the left edge without an indent, and long ones are not
        // wrapped here.
        const auto input = split(shown, '\n');
        for (std::size_t i = 0; i < input.size(); ++i) lines.push_back(i == 0 ? std::string(l.glyph) + " " + input[i] : input[i]);
        lines.push_back(rule(kShortRule));
    }
    // Claude's line depends on the width and on a running turn; the other kinds show a fixed
    // footer.
    lines.push_back(setup_.kind == AgentKind::claude ? claude_status_line(l.footer, size.cols, in_turn())
                                                     : std::string(l.footer));
    return lines;
}

}  // namespace fake_agent
