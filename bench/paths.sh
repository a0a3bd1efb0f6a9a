#!/usr/bin/env bash
# The tool's hot paths as users meet them, each paired with a floor measured in the same
# hyperfine run and reported as the ratio of CPU time (user + system) to the floor's:
#   inside a workspace pane's environment (role, root, instance, ZEMBREL_TERMINAL=tmux) with the
#   tool's tmux server up, against /bin/true fed the same input:
#     zembrel-handoff   Stop, no marker (chief); Stop, no marker inside the nag cooldown (implementer),
#                       each after a new turn of the agent (about 56 KB of transcript: a prompt, ten
#                       tool calls and their results, an answer) and as a repeated stop that finds
#                       nothing new
#     zembrel-guard     an allowed write (implementer edits source) and a denied one (chief)
#     zembrel-observe   a prompt submitted (UserPromptSubmit)
#     zembrel --help
#   and `zembrel status` / `status --json` on a saver session of N journal lines, N/10 deferrals,
#   N usage rows and a project usage history of N rows (N = 10k, 100k, 1M), against `wc -l` of
#   the same four files.
# Each row runs ZEMBREL_BENCH_ROUNDS (5) rounds of hyperfine with ZEMBREL_BENCH_RUNS (60) runs
# each (status: 10 runs; 3 at 1M); a row's ratio is the median over the rounds of the round's
# CPU-time ratio, so load that changes between rounds hits both sides of a ratio alike. Peak
# resident memory (GNU time, the largest of 10 runs; hooks started through `env`, which is smaller
# than any of them) is reported beside each row.
# Uses the installed tree of the release build (`scripts/build release` first) or the directory in
# ZEMBREL_BENCH_BIN. ZEMBREL_BENCH_SIZES limits the status sizes (e.g. "10000 100000").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${ZEMBREL_BENCH_BIN:-$root/build/release/dist/bin}
[ -x "$bin/zembrel-handoff" ] || { echo "bench/paths.sh: build first (scripts/build release)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bench/paths.sh: needs hyperfine (scripts/bootstrap)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench/paths.sh: needs GNU time (scripts/bootstrap)" >&2; exit 1; }
rounds=${ZEMBREL_BENCH_ROUNDS:-5}
runs=${ZEMBREL_BENCH_RUNS:-60}
sizes=${ZEMBREL_BENCH_SIZES:-10000 100000 1000000}

# shellcheck source=bench/pane-env.sh
. "$root/bench/pane-env.sh"

results="$sandbox/results"
mkdir -p "$results"

# One table row set (names without commas: the report splits hyperfine's CSV at them): rounds of hyperfine over the floor (first) and the commands, in a shell
# (which hyperfine subtracts) when `shell` is 1, else with -N. Arguments: a row-set name, the
# shell flag, the runs per round, then name/command pairs, the floor first.
measure() {
  local set=$1 shell=$2 count=$3
  shift 3
  local args=() mode=()
  [ "$shell" = 1 ] || mode=(-N)
  while [ $# -gt 0 ]; do args+=(--command-name "$1" "$2"); shift 2; done
  local prep=()
  [ -z "${prepare:-}" ] || prep=(--prepare "$prepare")
  for round in $(seq "$rounds"); do
    # The nag cooldown lasts 30 s: each round starts with a nag just made.
    : >"$session_dir/implementer.done.nagged"
    hyperfine "${mode[@]}" "${prep[@]}" --warmup 3 --runs "$count" --ignore-failure --style none \
      --export-csv "$results/$set-$round.csv" "${args[@]}" >/dev/null 2>&1
  done
}

# Peak RSS in KiB of a command given as one text: its input file ("-" for none; "turn" for the
# Stop's input after a new turn is appended to the transcript), then its words. No shell runs it:
# a process keeps its high-water mark across exec.
peak_rss() {
  local max=0 rss input words turn=0
  read -r input words <<<"$1"
  [ "$input" = - ] && input=/dev/null
  [ "$input" = turn ] && { input=stop.json; turn=1; }
  # The first run reads what earlier runs appended.
  if [ "$turn" = 1 ]; then
    # shellcheck disable=SC2086
    $words <stop.json >/dev/null 2>&1 || true
  fi
  for _ in $(seq 10); do
    [ "$turn" = 1 ] && cat turn.jsonl >>t.jsonl
    # shellcheck disable=SC2086  # the command text is split into its words on purpose
    rss=$(/usr/bin/time -f '%M' $words <"$input" 2>&1 >/dev/null | tail -n 1)
    [ "$rss" -gt "$max" ] 2>/dev/null && max=$rss
  done
  echo "$max"
}

report() {  # the rows of a row set: median over rounds of the CPU and wall ratios to the floor
  local set=$1
  awk -F, -v set="$set" '
    function median(list,    a, n, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    FNR == 1 { row = 0; next }
    {
      row++
      if (row == 1) { floor = $4; cpu_floor = $5 + $6; floor_name = $1 }
      if (!($1 in seen)) { seen[$1] = 1; order[++names] = $1 }
      ms[$1] = ms[$1] " " $4 * 1000
      cpu_ms[$1] = cpu_ms[$1] " " ($5 + $6) * 1000
      ratio[$1] = ratio[$1] " " $4 / floor
      cpu[$1] = cpu[$1] " " (cpu_floor > 0 ? ($5 + $6) / cpu_floor : 0)
    }
    END {
      for (r = 2; r <= names; r++) {
        name = order[r]
        printf "%s|%s|%.2f|%.2f|%.2f|%.2f\n", name, floor_name, median(ms[name]), median(cpu_ms[name]), median(ratio[name]), median(cpu[name])
      }
    }' "$results/$set"-*.csv
}

rows="$results/rows"
: >"$rows"
add_rows() {  # report a row set with each command's peak RSS
  local set=$1
  shift
  report "$set" | while IFS='|' read -r name floor ms cpu_ms ratio cpu; do
    local line=$1
    shift
    echo "| $name | $floor | $ms | $cpu_ms | $ratio | $cpu | $(awk -v k="$(peak_rss "$line")" 'BEGIN { printf "%.1f", k / 1024 }') |"
  done >>"$rows"
}

echo "hooks in a workspace pane ($rounds rounds of $runs runs)" >&2
measure hooks 1 "$runs" \
  '/bin/true' '/bin/true <stop.json' \
  'zembrel-handoff Stop no marker' "ZEMBREL_ROLE=chief $bin/zembrel-handoff <stop.json" \
  'zembrel-handoff Stop no marker in nag cooldown' "ZEMBREL_ROLE=implementer $bin/zembrel-handoff <stop.json" \
  'zembrel-guard allow' "ZEMBREL_ROLE=implementer $bin/zembrel-guard <edit.json" \
  'zembrel-guard deny' "ZEMBREL_ROLE=chief $bin/zembrel-guard <write.json" \
  'zembrel-observe prompt submitted' "ZEMBREL_ROLE=planner $bin/zembrel-observe <submit.json"
add_rows hooks \
  "stop.json env ZEMBREL_ROLE=chief $bin/zembrel-handoff" \
  "stop.json env ZEMBREL_ROLE=implementer $bin/zembrel-handoff" \
  "edit.json env ZEMBREL_ROLE=implementer $bin/zembrel-guard" \
  "write.json env ZEMBREL_ROLE=chief $bin/zembrel-guard" \
  "submit.json env ZEMBREL_ROLE=planner $bin/zembrel-observe"

echo "Stop hooks after a new turn ($rounds rounds of $runs runs)" >&2
prepare='cat turn.jsonl >>t.jsonl' measure turns 1 "$runs" \
  '/bin/true' '/bin/true <stop.json' \
  'zembrel-handoff Stop new turn no marker' "ZEMBREL_ROLE=chief $bin/zembrel-handoff <stop.json" \
  'zembrel-handoff Stop new turn no marker in nag cooldown' "ZEMBREL_ROLE=implementer $bin/zembrel-handoff <stop.json"
add_rows turns \
  "turn env ZEMBREL_ROLE=chief $bin/zembrel-handoff" \
  "turn env ZEMBREL_ROLE=implementer $bin/zembrel-handoff"

echo "zembrel --help" >&2
measure help 0 "$runs" '/bin/true' '/bin/true' 'zembrel --help' "$bin/zembrel --help"
add_rows help "- $bin/zembrel --help"

# A saver session of `n` journal lines (hand-offs of n/20 runs among tier, observe and guard lines,
# and a few unanswered questions), n/10 deferrals and n usage rows, and a project usage history of
# n rows from earlier sessions of 40 turns each (the board's budget reads it).
fixture() {
  local n=$1 dir=$2
  mkdir -p "$dir/p"
  local project="$ZEMBREL_STATE_HOME/projects/$(printf '%s' "$dir/p" | tr / -)"
  local session="$project/s/bench"
  mkdir -p "$session"
  : >"$session/saver"
  echo medium >"$session/spend-size"
  awk -v n="$n" 'BEGIN {
    split("planner principal implementer reviewer", roles, " ")
    for (i = 0; i < n; i++)
      printf "{\"ts\": %d.0, \"instance\": \"old%d\", \"session\": \"s%d\", \"role\": \"%s\", \"model\": \"claude-sonnet-5\", \"effort\": \"high\", \"size\": \"medium\", \"calls\": 3, \"input\": %d, \"output\": 900, \"cache_read\": 45000, \"cache_write\": 800, \"cost\": 0.%04d}\n", 1690000000 + i, int(i / 40), int(i / 40), roles[i % 4 + 1], 1000 + i % 50, i % 9000 + 1
  }' >"$project/usage-history.jsonl"
  awk -v n="$n" 'BEGIN {
    split("planner principal implementer reviewer", roles, " ")
    for (i = 0; i < n; i++) {
      ts = 1700000000 + i; run = int(i / 20); role = roles[i % 4 + 1]
      k = i % 5
      if (k == 0) printf "{\"ts\": %d.5, \"role\": \"%s\", \"event\": \"handoff\", \"item\": \"item %d\", \"dispatched_by\": \"chief\", \"detail\": \"done:docs/design/run-%d.md expect=2h tier=applied:high\", \"run_id\": \"run%06d\"}\n", ts, role, run, run, run
      else if (k == 1) printf "{\"ts\": %d.5, \"role\": \"%s\", \"event\": \"tier\", \"detail\": \"%s:absent why=none\", \"run_id\": \"run%06d\"}\n", ts, role, role, run
      else if (k == 2) printf "{\"ts\": %d.5, \"role\": \"%s\", \"event\": \"observe\", \"detail\": \"UserPromptSubmit\"}\n", ts, role
      else if (k == 3 && i % 1000 == 3) printf "{\"ts\": %d.5, \"role\": \"%s\", \"event\": \"ask_timeout\", \"detail\": \"reviewer\"}\n", ts, role
      else printf "{\"ts\": %d.5, \"role\": \"%s\", \"event\": \"guard_denied\", \"detail\": \"src/file-%d.py\"}\n", ts, role, i
    }
  }' >"$session/journal.jsonl"
  awk -v n="$((n / 10))" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "{\"ts\": %d.0, \"kind\": \"deferred\", \"role\": \"planner\", \"item\": \"item %d\", \"text\": \"Follow-up %d left for later\", \"doc\": \"docs/design/run-%d.md\"}\n", 1700000000 + i, i, i, i
  }' >"$session/deferrals.jsonl"
  awk -v n="$n" 'BEGIN {
    split("planner principal implementer reviewer", roles, " ")
    for (i = 0; i < n; i++)
      printf "{\"ts\": %d.0, \"instance\": \"bench\", \"session\": \"s%d\", \"role\": \"%s\", \"model\": \"claude-sonnet-4-5\", \"effort\": \"\", \"size\": \"\", \"calls\": 1, \"input\": %d, \"output\": 200, \"cache_read\": 5000, \"cache_write\": 100, \"cost\": 0.0%04d}\n", 1700000000 + i, i % 7, roles[i % 4 + 1], 1000 + i % 50, i % 9000 + 1
  }' >"$session/usage.jsonl"
  echo "$session"
}

for n in $sizes; do
  echo "zembrel status at $n lines" >&2
  session=$(fixture "$n" "$sandbox/status-$n")
  files="$session/journal.jsonl $session/deferrals.jsonl $session/usage.jsonl $session/../../usage-history.jsonl"
  count=10
  [ "$n" -ge 1000000 ] && count=3
  status="$bin/zembrel status --root $sandbox/status-$n/p --instance bench"
  measure "status-$n" 0 "$count" \
    "wc -l ($n)" "wc -l $files" \
    "zembrel status ($n)" "$status" \
    "zembrel status --json ($n)" "$status --json"
  add_rows "status-$n" "- $status" "- $status --json"
done

echo
echo '| path | floor | median [ms] | CPU [ms] | wall ratio | CPU ratio | peak RSS [MiB] |'
echo '|:---|:---|---:|---:|---:|---:|---:|'
cat "$rows"
