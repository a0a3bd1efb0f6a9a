#!/usr/bin/env bash
# The hand-off's latency as a user meets it: from the end of the implementer's turn (its agent
# starts the Stop hook, `zembrel-handoff`) to the reviewer's agent taking the hand-off prompt (the
# Enter that submits it), in a real tmux with the test build's fake agent standing in for `claude`
# in both panes of a pair workspace. The first hand-off opens the reviewer's pane and is not
# counted: the rows are the hand-offs to a running agent. The fake logs both
# moments with its own clock; the hooks come from the user's settings, as the asset sync installs
# them (Stop, and the prompt observation the delivery's turn-start check reads).
# ZEMBREL_BENCH_HANDOFFS (20) hand-offs in a row; prints each latency's median, minimum and
# maximum against the goal, and the same for the hook's tail: from the submit to the end of the
# implementer's Stop hook (its turn-start check, record and focus). Uses the installed tree of the release build and its fakes
# (`scripts/build release` first), or the directories in ZEMBREL_BENCH_BIN / ZEMBREL_BENCH_FAKES.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${ZEMBREL_BENCH_BIN:-$root/build/release/dist/bin}
fakes=${ZEMBREL_BENCH_FAKES:-$root/build/release/tests/fakes}
count=${ZEMBREL_BENCH_HANDOFFS:-20}
goal_ms=50
tail_goal_ms=100
[ -x "$bin/zembrel-handoff" ] || { echo "bench/handoff.sh: build first (scripts/build release)" >&2; exit 1; }
[ -x "$fakes/fake_agent" ] || { echo "bench/handoff.sh: no fake agent in $fakes (scripts/build release)" >&2; exit 1; }

# A private home, state home and tmux socket directory: nothing reads or leaves user files.
sandbox=$(mktemp -d)
export HOME="$sandbox/home" ZEMBREL_STATE_HOME="$sandbox/state" XDG_CONFIG_HOME="$sandbox/home/.config" \
  XDG_DATA_HOME="$sandbox/home/.local/share" XDG_STATE_HOME="$sandbox/home/.local/state" \
  TMUX_TMPDIR="$sandbox/tmux"
# The panes' programs may still write while the server goes: the removal is tried again.
trap 'tmux -L zembrel kill-server 2>/dev/null || true; rm -rf "$sandbox" 2>/dev/null || { sleep 1; rm -rf "$sandbox"; }' EXIT
mkdir -p "$HOME/.config/zembrel" "$HOME/.claude" "$TMUX_TMPDIR" "$sandbox/bin"
for program in "$bin"/zembrel*; do ln -s "$program" "$sandbox/bin/"; done
ln -s "$fakes/fake_agent" "$sandbox/bin/claude"
export PATH="$sandbox/bin:$PATH"
printf 'PATH=%s:$PATH\n' "$sandbox/bin" >"$HOME/.bash_profile"
printf '[terminal.tmux]\npersist = false\n' >"$HOME/.config/zembrel/config.toml"
printf '[templates.pair]\nlayout = "main_left_grid_right"\nroles = ["implementer", "reviewer"]\nentry_role = "implementer"\n' \
  >"$HOME/.config/zembrel/templates.toml"
cat >"$HOME/.claude/settings.json" <<'EOF'
{"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "zembrel-handoff"}]}],
           "UserPromptSubmit": [{"hooks": [{"type": "command", "command": "zembrel-observe"}]}]}}
EOF
log="$sandbox/agent.jsonl"
: >"$log"
export FAKE_AGENT_LOG="$log" ZEMBREL_ISOLATE=0 ZEMBREL_SKIP_ASSET_SYNC=1
unset TMUX TMUX_PANE ZEMBREL_ROLE ZEMBREL_ROOT ZEMBREL_ORIGIN_ROOT ZEMBREL_INSTANCE ZEMBREL_SESSION

project="$sandbox/p"
mkdir -p "$project/docs/design"
# A report per hand-off: the same one again would be a revisit, which clears the reviewer's pane first.
for n in $(seq "$((count + 1))"); do echo "# x $n" >"$project/docs/design/x-$n.md"; done
cd "$project"
zembrel --tmux --template pair --no-watchdog >/dev/null 2>&1

# The number of fake agent events of one kind and role (and holding a text, when given).
role_events() { grep -F "\"event\":\"$1\"" "$log" | grep -F "\"role\":\"$2\"" | grep -c -F "${3:-}" || true; }
# Waits (polling, up to 60 s) until there are $3 events $1 of role $2 (holding $4).
wait_for() {
  local deadline=$((SECONDS + 60))
  until [ "$(role_events "$1" "$2" "${4:-}")" -ge "$3" ]; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "bench/handoff.sh: no $1 of $2 (#$3) within 60 s" >&2; exit 1; }
    sleep 0.05
  done
}
wait_for ready implementer 1
implementer=$(tmux -L zembrel list-panes -a -F '#{pane_id} #{@zb_role}' | awk '$2 == "implementer" { print $1; exit }')

echo "hand-offs: $count" >&2
for n in $(seq "$((count + 1))"); do
  tmux -L zembrel send-keys -t "$implementer" -l "FAKE: done docs/design/x-$n.md"
  tmux -L zembrel send-keys -t "$implementer" Enter
  wait_for submit reviewer "$n"
  # Both turns over (each agent's Stop hook ran) before the next hand-off.
  wait_for hook implementer "$n" '"hook_event_name":"Stop"'
  wait_for hook reviewer "$n" '"hook_event_name":"Stop"'

done

# Each hand-off: the implementer's turn end and the reviewer's next submitted prompt; and the tail,
# from that submit to the end of the implementer's Stop hook (the fake logs a hook when it ends).
awk -v goal="$goal_ms" -v tail_goal="$tail_goal_ms" '
  function field(name,    m) {
    if (!match($0, "\"" name "\":\"?[^,\"}]*")) return ""
    m = substr($0, RSTART, RLENGTH); sub("^\"" name "\":\"?", "", m); return m
  }
  function sort(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  }
  function median(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  field("event") == "turn-end" && field("role") == "implementer" { ended = field("ts") }
  field("event") == "submit" && field("role") == "reviewer" && ended != "" {
    if (++seen > 1) { ms[++n] = (field("ts") - ended) * 1000; submitted = field("ts") }
    ended = ""
  }
  field("event") == "hook" && field("role") == "implementer" && field("hook_event_name") == "Stop" && submitted != "" {
    tail[++t] = (field("ts") - submitted) * 1000; submitted = ""
  }
  END {
    sort(ms, n); sort(tail, t)
    print "| path | hand-offs | median [ms] | min [ms] | max [ms] | goal [ms] |"
    print "|:---|---:|---:|---:|---:|---:|"
    printf "| hand-off: Stop hook start -> next prompt submitted (fake agent) | %d | %.1f | %.1f | %.1f | <= %d |\n", n, median(ms, n), ms[1], ms[n], goal
    printf "| hand-off tail: prompt submitted -> Stop hook ended | %d | %.1f | %.1f | %.1f | <= %d |\n", t, median(tail, t), tail[1], tail[t], tail_goal
  }' "$log"
