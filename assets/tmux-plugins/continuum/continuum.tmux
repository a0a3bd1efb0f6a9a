#!/bin/sh
# The continuum plugin's entry, run by the server's configuration (run-shell) after the resurrect
# plugin's. When the server starts with @continuum-restore on, it has the last save restored, once
# per server; and it starts the saver, which saves every @continuum-save-interval minutes for as
# long as the server runs. Both run in the background, detached from run-shell's output, so the
# server's start does not wait for them.
dir=${0%/*}
if [ "$(tmux show-option -gqv @continuum-restore)" = on ] && [ -z "$(tmux show-option -gqv @continuum-restored)" ]; then
    tmux set-option -gq @continuum-restored 1
    restore=$(tmux show-option -gqv @resurrect-restore-script-path)
    if [ -n "$restore" ]; then
        sh "$restore" </dev/null >/dev/null 2>&1 &
    fi
fi
sh "$dir/scripts/saver.sh" </dev/null >/dev/null 2>&1 &
