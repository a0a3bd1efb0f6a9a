#!/bin/sh
# Stand-in for the tmux-continuum plugin's entry file (continuum/continuum.tmux). With automatic
# restore on, the real plugin restores the saved sessions when the server starts, and the restore
# ends by running tmux-resurrect's post-restore hook; this stand-in restores nothing and runs that
# hook the way the plugin does, as a shell command line. tmux runs this file from inside the
# server, so a plain `tmux` reaches that server.
[ "$(tmux show-option -gqv @continuum-restore)" = on ] || exit 0
hook=$(tmux show-option -gqv @resurrect-hook-post-restore-all)
[ -n "$hook" ] || exit 0
exec sh -c "$hook"
