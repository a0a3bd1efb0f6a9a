#!/usr/bin/env bash
# Whole-process start-up times with hyperfine: the main command's JSON template listing and a bare
# hook-style start (`zembrel-tmux-persist` with no arguments, which prints its usage and ends),
# each against /bin/true as the floor. Uses the installed tree of the release build; run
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
