# Sourced by the benchmarks that run the hooks as a workspace pane runs them (`root` set to the
# checkout): a private home, state home and tmux socket directory, so nothing reads or leaves user
# files; a workspace pane's environment and the tool's tmux server with one session in it; and,
# in the sandbox (the working directory afterwards), the hooks' input as the agent gives it:
# stop.json (its transcript t.jsonl, empty), turn.jsonl (one turn to append to it), edit.json,
# write.json and submit.json. Sets `sandbox` and `session_dir`; removes it all at exit.
sandbox=$(mktemp -d)
export HOME="$sandbox/home" ZEMBREL_STATE_HOME="$sandbox/state" XDG_CONFIG_HOME="$sandbox/home/.config" \
  XDG_DATA_HOME="$sandbox/home/.local/share" XDG_STATE_HOME="$sandbox/home/.local/state" \
  TMUX_TMPDIR="$sandbox/tmux"
mkdir -p "$HOME" "$TMUX_TMPDIR"
trap 'tmux -L zembrel kill-server 2>/dev/null || true; rm -rf "$sandbox"' EXIT

project="$sandbox/p"
mkdir -p "$project"
export ZEMBREL_ROOT="$project" ZEMBREL_ORIGIN_ROOT="$project" ZEMBREL_INSTANCE=bench ZEMBREL_TERMINAL=tmux \
  ZEMBREL_AGENT=claude ZEMBREL_THINK=0 ZEMBREL_SAVER=0 ZEMBREL_MAX_ITEMS=1
unset ZEMBREL_SOCK ZEMBREL_TOKEN ZEMBREL_SESSION TMUX TMUX_PANE
tmux -L zembrel -f /dev/null new-session -d -s bench -x 120 -y 40
session_dir="$ZEMBREL_STATE_HOME/projects/$(printf '%s' "$project" | tr / -)/s/bench"
mkdir -p "$session_dir"
export ZEMBREL_MARKER_DIR="$session_dir"

cd "$sandbox"
printf '%s\n' '{"session_id": "s", "transcript_path": "'"$sandbox"'/t.jsonl", "hook_event_name": "Stop", "stop_hook_active": false}' >stop.json
: >t.jsonl
"$root/bench/turn.sh" "$sandbox" >turn.jsonl
printf '%s\n' '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Edit", "tool_input": {"file_path": "src/app.py", "old_string": "a", "new_string": "b"}}' >edit.json
printf '%s\n' '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Write", "tool_input": {"file_path": "src/app.py", "content": "x"}}' >write.json
printf '%s\n' '{"session_id": "s", "hook_event_name": "UserPromptSubmit", "prompt": "go on"}' >submit.json
