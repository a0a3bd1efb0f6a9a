#!/usr/bin/env bash
# Whole-process times of the agents' per-tool-use hooks with hyperfine, each fed a typical hook
# input on standard input, against /bin/true fed the same way (hyperfine subtracts the shell's
# own start). Uses the installed tree of the release build; run `scripts/build release` first.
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
cd "$sandbox"

hyperfine --warmup 20 --min-runs 200 "$@" \
  --command-name '/bin/true' "/bin/true <edit.json" \
  --command-name 'zembrel-guard (implementer edits source)' "ZEMBREL_ROLE=implementer $bin/zembrel-guard <edit.json" \
  --command-name 'zembrel-guard (reviewer writes a note)' "ZEMBREL_ROLE=reviewer $bin/zembrel-guard <note.json" \
  --command-name 'zembrel-observe (UserPromptSubmit)' "ZEMBREL_ROLE=planner $bin/zembrel-observe <submit.json"
