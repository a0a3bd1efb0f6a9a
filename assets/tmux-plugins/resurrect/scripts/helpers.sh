# Shared by save.sh and restore.sh (sourced, plain POSIX shell). Both run from inside the tmux
# server (run-shell, or started by the continuum plugin), so a plain `tmux` reaches that server
# through $TMUX.
#
# The save file holds every text that tmux hands over (session and window names, working
# directories, commands) as octal escapes ("=\101\142..."), so that no blank, quote, "#", "$",
# tab or line feed in it can split a record, and restoring turns the escapes back into bytes with
# printf alone: no saved text is ever evaluated by a shell.

SAVE_FORMAT='resurrect 1'
tab=$(printf '\t')
nl='
'

# The option's value, or nothing when it is unset.
option() {
    tmux show-option -gqv "$1" </dev/null 2>/dev/null
}

# Where saves are kept: @resurrect-dir when set (a leading "~/" means the home directory; nothing
# else in it is expanded), else the data directory of the tool whose server this is.
save_dir() {
    dir=$(option @resurrect-dir)
    case $dir in
    '') dir=${XDG_DATA_HOME:-$HOME/.local/share}/zembrel/tmux/resurrect ;;
    '~/'*) dir=$HOME/${dir#'~/'} ;;
    esac
    printf '%s' "$dir"
}

# Makes the directory (and its parents) readable by its owner alone. Fails for a directory that
# is a symbolic link or belongs to someone else (chmod is refused), so no save is written there.
private_dir() {
    (umask 077 && mkdir -p -- "$1") || return 1
    [ -d "$1" ] && [ ! -L "$1" ] || return 1
    chmod 700 -- "$1" 2>/dev/null
}

# Sets `encoded` to the text's escaped form: "=" and one "\ooo" per byte.
encode() {
    encoded=$(printf '%s' "$1" | od -An -v -to1 | tr -s ' \n' '\\\\')
    encoded==${encoded%\\}
}

# Sets `decoded` to the text an encoded field stands for; fails for a field of another form.
decode() {
    case $1 in
    =) decoded= ; return 0 ;;
    =\\*) ;;
    *) return 1 ;;
    esac
    case ${1#=} in
    *[!01234567\\]*) return 1 ;;
    esac
    # Only backslashes and octal digits: the format holds escapes and nothing printf would expand.
    decoded=$(printf "${1#=}x") || return 1
    decoded=${decoded%x}
}

# tmux shows a session's name with some characters escaped ("\$", "\\", "\t", "\ooo") and escapes
# the name it is given for a new session again; sets `plain` to the name that, given to tmux,
# shows the same.
unvis() {
    rest=$1
    plain=
    while :; do
        case $rest in
        *\\*)
            plain=$plain${rest%%\\*}
            rest=${rest#*\\}
            case $rest in
            t*) plain=$plain$tab rest=${rest#t} ;;
            n*) plain=$plain$nl rest=${rest#n} ;;
            [0-7][0-7][0-7]*)
                byte=$(printf "\\${rest%"${rest#???}"}x")
                plain=$plain${byte%x} rest=${rest#???} ;;
            ?*) plain=$plain${rest%"${rest#?}"} rest=${rest#?} ;;
            *) plain=$plain\\ ; break ;;
            esac ;;
        *) plain=$plain$rest ; break ;;
        esac
    done
}

# Sets `literal` to the text with every "#" doubled: tmux reads the names and directories given
# to new-session, new-window and split-window as formats.
literal() {
    rest=$1
    literal=
    while :; do
        case $rest in
        *'#'*) literal=$literal${rest%%'#'*}'##' rest=${rest#*'#'} ;;
        *) literal=$literal$rest ; break ;;
        esac
    done
}

# Runs the shell command that the option holds, as the user configured it.
run_hook() {
    hook=$(option "$1")
    [ -z "$hook" ] || sh -c "$hook" </dev/null
}
