#!/bin/sh
# Restores the sessions of the last save that the server does not have (a session of that name
# already there is left alone), with their windows, names, layouts, panes, working directories
# and active window and pane, then runs @resurrect-hook-post-restore-all. The hook runs even when
# there was nothing to restore, so whoever waits for it learns that the restore is over.
set -u
set -f  # the list of programs below is split into words, never matched against files
. "${0%/*}/helpers.sh"

# tmux commands here never read the save file that the loop below reads.
t() {
    tmux "$@" </dev/null
}

# Programs that get their command line typed again into their restored pane: the words of
# @resurrect-processes ("false" for none; quotes around a word are dropped; "~name" matches every
# command that contains name). Only a plain program name is ever typed.
processes=$(option @resurrect-processes)
[ -n "$processes" ] || processes='vi vim nvim emacs man less more tail top htop'
restores_command() {
    [ "$processes" != false ] || return 1
    case $1 in
    '' | -* | *[!A-Za-z0-9._+-]*) return 1 ;;
    esac
    for word in $processes; do
        word=${word#\"}
        word=${word%\"}
        case $word in
        '~'?*) case $1 in *"${word#'~'}"*) return 0 ;; esac ;;
        "$1") return 0 ;;
        esac
    done
    return 1
}

# Calls the command with "-n NAME" added when the window being made had a name of its own. tmux
# keeps a name given this way as it is, so the name as it was shown comes back as shown.
named() {
    if [ -n "$window_name" ]; then
        "$@" -n "$window_name"
    else
        "$@"
    fi
}

# Gives the finished window its saved layout (only a text of the characters tmux writes in one:
# anything else never reaches select-layout) and its active pane.
finish_window() {
    [ -n "$window_id" ] || return 0
    case $window_layout in
    '' | *[!0-9a-fx,{}[\]]*) ;;
    *) t select-layout -t "$window_id" "$window_layout" 2>/dev/null ;;
    esac
    [ -z "$active_pane" ] || t select-pane -t "$active_pane" 2>/dev/null
    window_id= active_pane=
}

finish_session() {
    finish_window
    [ -z "$active_window" ] || t select-window -t "$active_window" 2>/dev/null
    active_window=
}

# A restored pane's shell has started once tmux no longer shows its own forked process there.
await_shells() {
    for pane in $new_panes; do
        tries=0
        while [ "$tries" -lt 50 ]; do
            case $(t display-message -p -t "$pane" '#{pane_current_command}' 2>/dev/null) in
            '' | tmux) ;;
            *) break ;;
            esac
            tries=$((tries + 1))
            sleep 0.1 2>/dev/null || sleep 1
        done
    done
}

restore() {
    IFS= read -r header && [ "$header" = "$SAVE_FORMAT" ] || return 0
    existing=$nl
    names=$(t list-sessions -F '#{session_name}' 2>/dev/null)
    while IFS= read -r name; do
        [ -z "$name" ] || { encode "$name"; existing=$existing$encoded$nl; }
    done <<EOF
$names
EOF
    current_session= session_id= current_window= window_id= window_layout= active_pane= active_window= new_panes=
    while read -r kind session window_index window_active saved_name layout pane_index pane_active directory command; do
        [ "$kind" = pane ] || continue
        decode "$directory" || continue
        literal "$decoded"
        directory=$literal
        window_name=
        if decode "$saved_name" && [ -n "$decoded" ]; then
            literal "$decoded"
            window_name=$literal
        fi
        pane=
        if [ "$session" != "$current_session" ]; then
            finish_session
            current_session=$session session_id= current_window=$window_index
            case $existing in *"$nl$session$nl"*) continue ;; esac
            decode "$session" || continue
            unvis "$decoded"
            literal "$plain"
            made=$(named t new-session -d -P -F '#{session_id} #{window_id} #{pane_id} #{window_index}' \
                -s "$literal" -c "$directory") || continue
            set -- $made
            session_id=$1 window_id=$2 pane=$3 window_layout=$layout
            [ "$4" = "$window_index" ] || t move-window -s "$window_id" -t "$session_id:$window_index" 2>/dev/null
        elif [ -z "$session_id" ]; then
            continue
        elif [ "$window_index" != "$current_window" ]; then
            finish_window
            current_window=$window_index
            made=$(named t new-window -d -P -F '#{window_id} #{pane_id}' -t "$session_id:$window_index" \
                -c "$directory") || continue
            set -- $made
            window_id=$1 pane=$2 window_layout=$layout
        elif [ -n "$window_id" ]; then
            # Split the pane made last, so that the panes keep their saved order (and indexes);
            # an even grid after each split leaves room for the next.
            pane=$(t split-window -d -P -F '#{pane_id}' -t "$last_pane" -c "$directory") || continue
            t select-layout -t "$window_id" tiled 2>/dev/null
        else
            continue
        fi
        last_pane=$pane
        new_panes="$new_panes $pane"
        [ "$pane_active" != 1 ] || active_pane=$pane
        [ "$window_active" != 1 ] || active_window=$window_id
        if [ "$processes" != false ] && decode "$command" && restores_command "$decoded"; then
            t send-keys -t "$pane" -l "$decoded"
            t send-keys -t "$pane" Enter
        fi
    done
    finish_session
    await_shells
}

file=$(save_dir)/last
if [ -f "$file" ] && [ -r "$file" ]; then
    restore <"$file"
fi
run_hook @resurrect-hook-post-restore-all
