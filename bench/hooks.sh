#!/usr/bin/env bash
# Whole-process times of the agents' per-tool-use hooks and of the Stop hook at a turn's end with
# hyperfine, each fed a typical hook input on standard input, against /bin/true fed the same way
# (hyperfine subtracts the shell's own start). Before every run a new turn of the agent (bench/turn.sh)
# is appended to the transcript, which the Stop reads and records the usage of as it does after
# every turn; the other hooks never read it. Uses the installed tree of the release build; run
# `scripts/build release` first.
# Extra arguments go to hyperfine (e.g. --export-markdown out.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/release/dist/bin"
[ -x "$bin/zembrel-guard" ] || { echo "bench/hooks.sh: build first (scripts/build release)" >&2; exit 1; }

# A private home, state home and project, so the hooks read and write no user files.
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/proj"
export HOME="$sandbox" ZEMBREL_STATE_HOME="$sandbox/state" XDG_CONFIG_HOME="$sandbox/.config"
export ZEMBREL_ROOT="$sandbox/proj" ZEMBREL_ORIGIN_ROOT="$sandbox/proj" ZEMBREL_INSTANCE=bench ZEMBREL_AGENT=claude
unset ZEMBREL_SOCK ZEMBREL_TOKEN ZEMBREL_SESSION

printf '%s\n' '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Edit", "tool_input": {"file_path": "src/app.py", "old_string": "a", "new_string": "b"}}' >"$sandbox/edit.json"
printf '%s\n' '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Write", "tool_input": {"file_path": "docs/notes.md", "content": "x"}}' >"$sandbox/note.json"
printf '%s\n' '{"session_id": "s", "hook_event_name": "UserPromptSubmit", "prompt": "go on"}' >"$sandbox/submit.json"
printf '%s\n' '{"session_id": "s", "transcript_path": "'"$sandbox"'/t.jsonl", "hook_event_name": "Stop", "stop_hook_active": false}' >"$sandbox/stop.json"
: >"$sandbox/t.jsonl"
"$root/bench/turn.sh" "$sandbox" >"$sandbox/turn.jsonl"
cd "$sandbox"

# The Stop runs without an instance (a flat session): a stop with nothing to hand on ends before
# the terminal, and no watchdog is looked for.
hyperfine --warmup 20 --min-runs 200 --prepare 'cat turn.jsonl >>t.jsonl' "$@" \
  --command-name '/bin/true' "/bin/true <edit.json" \
  --command-name 'zembrel-guard (implementer edits source)' "ZEMBREL_ROLE=implementer $bin/zembrel-guard <edit.json" \
  --command-name 'zembrel-guard (reviewer writes a note)' "ZEMBREL_ROLE=reviewer $bin/zembrel-guard <note.json" \
  --command-name 'zembrel-observe (UserPromptSubmit)' "ZEMBREL_ROLE=planner $bin/zembrel-observe <submit.json" \
  --command-name 'zembrel-handoff (Stop after a new turn)' "ZEMBREL_ROLE=chief ZEMBREL_INSTANCE= $bin/zembrel-handoff <stop.json"
