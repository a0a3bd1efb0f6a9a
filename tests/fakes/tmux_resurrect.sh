#!/bin/sh
# Stand-in for the tmux-resurrect plugin's entry file (resurrect/resurrect.tmux), which the tool
# only loads: saving and restoring are the plugin's own business. Loading it does nothing.
exit 0
