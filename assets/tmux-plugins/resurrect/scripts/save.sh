#!/bin/sh
# Saves every session, window and pane of the server (names, layouts, working directories,
# foreground commands, which window and pane are active) to "last" in the save directory, then
# runs @resurrect-hook-post-save-all. The file is written under a temporary name beside it and
# renamed over it, so a reader sees the old save or the new one whole. A save that fails leaves
# the previous one in place and runs no hook.
set -u
. "${0%/*}/helpers.sh"

# The text of one field of a pane, window or session (raw: a line feed or a trailing blank
# survives), encoded.
field() {
    value=$(tmux display-message -p -t "$1" "#{$2}x" </dev/null) || return 1
    encode "${value%x}"
}

# One record per pane, in the server's order (sessions, then windows by index, then panes by
# index), each window's panes together:
#   pane SESSION WINDOW_INDEX WINDOW_ACTIVE WINDOW_NAME LAYOUT PANE_INDEX PANE_ACTIVE DIRECTORY COMMAND
# WINDOW_NAME is "=" (empty) for a window that names itself (automatic-rename on).
records() {
    listing=$(tmux list-panes -a -F '#{session_id} #{window_id} #{pane_id} #{window_index} #{window_active} #{automatic-rename} #{window_layout} #{pane_index} #{pane_active}' </dev/null) || return 1
    [ -n "$listing" ] || return 1
    printf '%s\n' "$SAVE_FORMAT"
    last_session= last_window=
    while read -r session window pane window_index window_active automatic layout pane_index pane_active; do
        if [ "$session" != "$last_session" ]; then
            field "$session" session_name || return 1
            session_name=$encoded last_session=$session
        fi
        if [ "$window" != "$last_window" ]; then
            window_name==
            if [ "$automatic" != 1 ]; then
                field "$window" window_name || return 1
                window_name=$encoded
            fi
            last_window=$window
        fi
        field "$pane" pane_current_path || return 1
        directory=$encoded
        field "$pane" pane_current_command || return 1
        printf 'pane %s %s %s %s %s %s %s %s %s\n' "$session_name" "$window_index" "$window_active" \
            "$window_name" "$layout" "$pane_index" "$pane_active" "$directory" "$encoded"
    done <<EOF
$listing
EOF
}

dir=$(save_dir)
private_dir "$dir" || {
    echo "resurrect: cannot keep saves in $dir" >&2
    exit 1
}
# mv would move the save into a directory standing at its name.
[ ! -d "$dir/last" ] || exit 1
temporary=$(mktemp "$dir/.last.XXXXXX") || exit 1
trap 'rm -f -- "$temporary"' EXIT
trap 'exit 1' HUP INT TERM
records >"$temporary" || exit 1
mv -f -- "$temporary" "$dir/last" || exit 1
trap - EXIT
run_hook @resurrect-hook-post-save-all
