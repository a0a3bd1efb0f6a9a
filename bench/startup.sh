#!/usr/bin/env bash
# Whole-process start-up of the hook-style commands, each against /bin/true as the floor: time
# with hyperfine (-N, no shell; all commands in one run, so their medians are paired) and peak
# resident memory with GNU time. Each command takes its cheapest complete path:
#   zembrel-handoff, zembrel-guard, zembrel-observe   empty standard input, outside a workspace:
#                                                     nothing to do, ends
#   zembrel-tmux-persist rehydrate                    no saved tag file: replaces its marker file
#                                                     (an atomic write with two fsyncs), ends
#   zembrel-tmux-persist                              its usage line: the bare start, no work
#   zembrel --list-templates --json                   the main command's cheapest run, for scale
# Uses the installed tree of the release build (run `scripts/build release` first), or the
# directory in ZEMBREL_BENCH_BIN. ZEMBREL_BENCH_ROUNDS (5) rounds of ZEMBREL_BENCH_RUNS (100) runs
# of each command; extra arguments go to hyperfine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${ZEMBREL_BENCH_BIN:-$root/build/release/dist/bin}
[ -x "$bin/zembrel" ] || { echo "bench/startup.sh: build first (scripts/build release)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bench/startup.sh: needs hyperfine (scripts/bootstrap)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench/startup.sh: needs GNU time (scripts/bootstrap)" >&2; exit 1; }

# A private home and state home, so nothing reads or leaves user files.
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox" ZEMBREL_STATE_HOME="$sandbox/state" XDG_CONFIG_HOME="$sandbox/.config" \
  XDG_DATA_HOME="$sandbox/.local/share" XDG_STATE_HOME="$sandbox/.local/state"
unset TMUX TMUX_PANE

names=(
  '/bin/true'
  'zembrel-handoff'
  'zembrel-guard'
  'zembrel-observe'
  'zembrel-tmux-persist rehydrate'
  'zembrel-tmux-persist (usage)'
  'zembrel --list-templates --json'
)
commands=(
  '/bin/true'
  "$bin/zembrel-handoff"
  "$bin/zembrel-guard"
  "$bin/zembrel-observe"
  "$bin/zembrel-tmux-persist rehydrate"
  "$bin/zembrel-tmux-persist"
  "$bin/zembrel --list-templates --json"
)

args=()
for i in "${!names[@]}"; do args+=(--command-name "${names[$i]}" "${commands[$i]}"); done
# Several short rounds instead of one long one: a change in the machine's load between the
# commands of one round is smaller, and each round's ratio compares neighbours in time.
rounds=${ZEMBREL_BENCH_ROUNDS:-5}
for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  hyperfine --warmup 10 --runs "${ZEMBREL_BENCH_RUNS:-100}" -N --ignore-failure --style none \
    --export-csv "$sandbox/round-$round.csv" "$@" "${args[@]}" 2>&1 | grep -v -e 'Ignoring non-zero exit code' -e '^ *$' >&2 || true
done

# Peak RSS: the largest of 20 runs (a launcher's exec keeps the process, so this is the larger
# of the launcher and the executable).
peak_rss_kib() {
  local max=0 rss
  for _ in $(seq 20); do
    # shellcheck disable=SC2086  # the command text is split into its words on purpose
    rss=$(/usr/bin/time -f '%M' $1 </dev/null 2>&1 >/dev/null | tail -n 1)
    [ "$rss" -gt "$max" ] && max=$rss
  done
  echo "$max"
}
{ echo "command,peak_rss_kib"; for i in "${!names[@]}"; do
  echo "${names[$i]},$(peak_rss_kib "${commands[$i]}")"
done; } >"$sandbox/rss.csv"

# hyperfine's CSV: command,mean,stddev,median,user,system,min,max (seconds; user and system are
# means). Per command: the median over the rounds of its wall-clock median, of that median over
# /bin/true's in the same round, and of the same ratio for CPU time (user + system), which the
# load of the machine disturbs less.
echo
echo '| Command | Median [ms] | Ratio to /bin/true | CPU ratio | Peak RSS [MiB] |'
echo '|:---|---:|---:|---:|---:|'
awk -F, '
  function median(list, n,    a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  FNR == 1 { file++; row = 0; next }
  FILENAME ~ /rss.csv$/ { rss[$1] = $2; next }
  {
    row++
    if (row == 1) { floor = $4; cpu_floor = $5 + $6 }
    if (file == 1) order[row] = $1
    ms[$1] = ms[$1] " " $4 * 1000
    ratio[$1] = ratio[$1] " " $4 / floor
    cpu[$1] = cpu[$1] " " ($5 + $6) / cpu_floor
  }
  END {
    for (r = 1; r in order; r++) {
      name = order[r]
      printf "| `%s` | %.2f | %.2f | %.2f | %.1f |\n", name, median(ms[name]), median(ratio[name]), median(cpu[name]), rss[name] / 1024
    }
  }' "$sandbox"/round-*.csv "$sandbox/rss.csv"

# The Stop hook, with the tool's tmux server running on a private socket directory. chief has no
# forward work: the hook records the turn end, starts the backend and finds no marker. implementer
# has forward work but was nagged a moment ago: the hook also reads the run document from tmux.
export TMUX_TMPDIR="$sandbox/tmux" ZEMBREL_TERMINAL=tmux ZEMBREL_ROOT="$sandbox/p" ZEMBREL_INSTANCE=bench
mkdir -p "$TMUX_TMPDIR" "$ZEMBREL_ROOT"
tmux -L zembrel new-session -d -s bench
trap 'tmux -L zembrel kill-server 2>/dev/null; rm -rf "$sandbox"' EXIT
session_dir="$ZEMBREL_STATE_HOME/projects/$(printf '%s' "$ZEMBREL_ROOT" | tr / -)/s/bench"
mkdir -p "$session_dir"
touch "$session_dir/implementer.done.nagged"
hyperfine --warmup 10 --runs "${ZEMBREL_BENCH_RUNS:-100}" -N --ignore-failure "$@" \
  --command-name 'zembrel-tmux-persist (no arguments)' "$bin/zembrel-tmux-persist" \
  --command-name 'zembrel-handoff (chief, no marker)' "env ZEMBREL_ROLE=chief $bin/zembrel-handoff" \
  --command-name 'zembrel-handoff (implementer, nag cooldown)' "env ZEMBREL_ROLE=implementer $bin/zembrel-handoff"
