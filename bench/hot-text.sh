#!/usr/bin/env bash
# Writes cmake/hot-text.ld: the code an agent's hooks run, gathered at the front of the
# executable's text. A hook maps the pages it touches, and the kernel maps them 64 KB at a time:
# with the hooks' functions spread over a 4 MB text, every start mapped (and every exit unmapped)
# most of it. Run after changes to the hooks' paths: `scripts/build release`, then this script
# (needs valgrind). Names that no longer exist are ignored by the linker, so a stale list costs
# speed, never the build.
#
# Each hook path below runs once under callgrind inside a workspace pane's environment (as in
# bench/paths.sh); every function it enters goes into the list: our code and libstdc++ by their
# own sections (compiled with -ffunction-sections), the C library and the other archives by their
# members, with every CPU variant of a string function (the C library picks one at start).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${ZEMBREL_BENCH_BIN:-$root/build/release/dist/bin}
out=${1:-$root/cmake/hot-text.ld}
[ -x "$bin/zembrel-handoff" ] || { echo "bench/hot-text.sh: build first (scripts/build release)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "bench/hot-text.sh: needs valgrind" >&2; exit 1; }

# shellcheck source=bench/pane-env.sh
. "$root/bench/pane-env.sh"

profile() {  # a role, an input file, a command: one run under callgrind
  local role=$1 input=$2
  shift 2
  ZEMBREL_ROLE=$role valgrind --tool=callgrind --demangle=no --callgrind-out-file="$sandbox/cg.%p" "$@" <"$input" \
    >/dev/null 2>&1 || true
}
"$bin/zembrel-handoff" <stop.json >/dev/null 2>&1 || true  # the first start's setup is not a hook's path
profile chief stop.json "$bin/zembrel-handoff"
cat turn.jsonl >>t.jsonl
profile chief stop.json "$bin/zembrel-handoff"
: >"$session_dir/implementer.done.nagged"
cat turn.jsonl >>t.jsonl
profile implementer stop.json "$bin/zembrel-handoff"
profile implementer edit.json "$bin/zembrel-guard"
profile chief write.json "$bin/zembrel-guard"
profile planner submit.json "$bin/zembrel-observe"
profile chief /dev/null "$bin/zembrel" --help

# Every function entered, by its symbol; callgrind names a function in full the first time only.
cat "$sandbox"/cg.* | sed -nE 's/^c?fn=\([0-9]+\) //p' | sed -E "s/'[0-9]+$//" | sort -u >"$sandbox/functions"

# Symbols of the archives linked without a section per function: archive and member.
gcc_dir=$(dirname "$(gcc -print-libgcc-file-name)")
libc=$(gcc -print-file-name=libc.a)
for archive in "$libc" "$(dirname "$libc")"/libm-*.a "$gcc_dir/libgcc.a" "$gcc_dir/libgcc_eh.a" \
  "$(gcc -print-file-name=libpcre2-8.a)"; do
  [ -f "$archive" ] || continue
  { nm -A --defined-only "$archive" 2>/dev/null || true; } |
    awk -v a="$(basename "$archive")" '$(NF-1) ~ /^[TtWwi]$/ { n = split($1, p, ":"); print $NF, a, p[n - 1] }'
done >"$sandbox/members"

mkdir -p "$(dirname "$out")"
{
  echo "/* The code the hooks run, first in the text: written by bench/hot-text.sh, do not edit. */"
  echo "SECTIONS"
  echo "{"
  echo "  .text.hooks :"
  echo "  {"
  echo "    *rcrt1.o(.text .text.*)"
  echo "    *crti.o(.text .text.*)"
  echo "    *(.text.startup .text.startup.*)"
  awk '
    FNR == NR { if (!($1 in member)) member[$1] = $2 ":" $3; base[$2 ":" $3] = 1; next }
    /^\(|^0x/ { next }
    {
      if ($1 in member) { wanted[member[$1]] = 1; next }
      name = $1
      print "    *(.text." name ")"
      # Complete-object constructors and destructors are aliases of the base-object ones, whose
      # section carries the name.
      if (name ~ /C1E/) { sub(/C1E/, "C2E", name); print "    *(.text." name ")" }
      if (name ~ /D1Ev/) { sub(/D1Ev/, "D2Ev", name); print "    *(.text." name ")" }
    }
    END {
      # A string function of the C library comes in one member per CPU variant: take them all.
      for (m in wanted) {
        split(m, parts, ":"); stem = parts[2]; sub(/-[^-]*\.o$/, "", stem); sub(/\.o$/, "", stem)
        for (b in base) {
          split(b, q, ":")
          if (q[1] == parts[1] && (q[2] == stem ".o" || index(q[2], stem "-") == 1)) wanted[b] = 1
        }
      }
      for (m in wanted) print "    *" m "(.text .text.*)"
    }' "$sandbox/members" "$sandbox/functions" | LC_ALL=C sort -u
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .text;"
} >"$out"
echo "bench/hot-text.sh: $(grep -c '^    \*' "$out") patterns in $out" >&2
