#!/bin/sh
# The resurrect plugin's entry, run by the server's configuration (run-shell) when the server
# starts. It only tells where its save and restore scripts lie (the continuum plugin runs them)
# and binds them to prefix Ctrl-s and prefix Ctrl-r for a save or restore by hand. The key
# bindings read the paths from the options when pressed, so no path is ever parsed as a command.
dir=${0%/*}
tmux set-option -gq @resurrect-save-script-path "$dir/scripts/save.sh"
tmux set-option -gq @resurrect-restore-script-path "$dir/scripts/restore.sh"
tmux bind-key C-s run-shell -b 'sh "$(tmux show-option -gqv @resurrect-save-script-path)" && tmux display-message "Sessions saved"'
tmux bind-key C-r run-shell -b 'sh "$(tmux show-option -gqv @resurrect-restore-script-path)"'
