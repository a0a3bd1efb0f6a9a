#!/bin/sh
# Saves the server every @continuum-save-interval minutes (read again before each wait; 0 stops
# the saving) through the resurrect plugin's save script, and ends with the server: a
# `tmux wait-for` that returns when the server goes away wakes it at once. The newest saver of a
# server is the only one: starting (the configuration loaded again) ends the one before.
set -u
me=$$
channel=continuum-saver-$me
previous=$(tmux show-option -gqv @continuum-saver-pid </dev/null) || exit 0
tmux set-option -gq @continuum-saver-pid "$me" </dev/null || exit 0
[ -z "$previous" ] || tmux wait-for -S "continuum-saver-$previous" </dev/null
(
    tmux wait-for "$channel" </dev/null
    kill -TERM "$me" 2>/dev/null
) &
watcher=$!
sleeper=
finish() {
    [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null
    # The watcher first, so that it signals no one once this saver is gone; then its waiting
    # client is released (while the server runs; once it is gone, that client has ended).
    kill "$watcher" 2>/dev/null
    tmux wait-for -S "$channel" </dev/null 2>/dev/null
    exit 0
}
trap finish HUP INT TERM
while :; do
    interval=$(tmux show-option -gqv @continuum-save-interval </dev/null) || finish
    case $interval in
    '' | *[!0-9]*) interval=15 ;;
    esac
    [ "$interval" -gt 0 ] || finish
    sleep $((interval * 60)) &
    sleeper=$!
    wait "$sleeper"
    sleeper=
    [ "$(tmux show-option -gqv @continuum-saver-pid </dev/null)" = "$me" ] || finish
    save=$(tmux show-option -gqv @resurrect-save-script-path </dev/null)
    [ -z "$save" ] || sh "$save" </dev/null
done
