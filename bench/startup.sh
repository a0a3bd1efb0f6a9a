#!/usr/bin/env bash
# Whole-process start-up times with hyperfine: the main command's JSON template listing and a bare
# hook-style start (`zembrel-tmux-persist` with no arguments, which prints its usage and ends),
# each against /bin/true as the floor; then the Stop hook `zembrel-handoff` on its common paths
# (nothing to hand off; a repeated stop inside the nag cooldown) against a real tmux server. Uses the installed tree of the release build; run
# `scripts/build release` first. Extra arguments go to hyperfine (e.g. --export-markdown out.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/release/dist/bin"
[ -x "$bin/zembrel" ] || { echo "bench/startup.sh: build first (scripts/build release)" >&2; exit 1; }

# A private home and state home, so the listing reads no user files and leaves none behind.
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox" ZEMBREL_STATE_HOME="$sandbox/state" XDG_CONFIG_HOME="$sandbox/.config"

hyperfine --warmup 20 --min-runs 200 -N --ignore-failure "$@" \
  --command-name '/bin/true' '/bin/true' \
  --command-name 'zembrel --list-templates --json' "$bin/zembrel --list-templates --json" \
  --command-name 'zembrel-tmux-persist (no arguments)' "$bin/zembrel-tmux-persist"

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
hyperfine --warmup 20 --min-runs 200 -N --ignore-failure "$@" \
  --command-name 'zembrel-tmux-persist (no arguments)' "$bin/zembrel-tmux-persist" \
  --command-name 'zembrel-handoff (chief, no marker)' "env ZEMBREL_ROLE=chief $bin/zembrel-handoff" \
  --command-name 'zembrel-handoff (implementer, nag cooldown)' "env ZEMBREL_ROLE=implementer $bin/zembrel-handoff"
