// A run the conductor leads, as a shell script of steps: whichever agent runs it (the real claude's
// model or the fake agent) takes the step of the role whose pane it runs in, decided by the role
// and the files the run has left.
#pragma once

namespace zembrel::testing {

// One step of the role that runs it. The conductor dispatches item 1, then item 2, then ends the
// run; the implementer reports on the latest item and the reviewer passes it back to the conductor.
inline constexpr const char* CONDUCTOR_STEP_SCRIPT = R"(set -e
m="$ZEMBREL_MARKER_DIR"
mkdir -p docs/planning docs/reports docs/reviews
last=0
for n in 1 2; do [ -f "docs/planning/item-$n.md" ] && last=$n; done
case "$ZEMBREL_ROLE" in
chief)
  echo "# Two items" > docs/planning/task.md
  printf 'route: conductor\ndocs/planning/task.md\n' > "$m/chief.done" ;;
conductor)
  if [ "$last" -lt 2 ]; then
    n=$((last + 1))
    echo "# Item $n" > "docs/planning/item-$n.md"
    echo "# Run" > docs/planning/run.md
    printf 'docs/planning/run.md\n' > "$m/conductor-run"
    printf 'route: implementer\ndocs/planning/item-%s.md\n' "$n" > "$m/conductor.done"
  else
    printf 'docs/planning/run.md\n' > "$m/run.complete"
    rm -f "$m/conductor-run"
  fi ;;
implementer)
  echo "# Report $last" > "docs/reports/item-$last.md"
  printf 'docs/reports/item-%s.md\n' "$last" > "$m/implementer.done" ;;
reviewer)
  echo "# Review $last: PASS" > "docs/reviews/item-$last.md"
  printf 'route: conductor\ndocs/reviews/item-%s.md\n' "$last" > "$m/reviewer.done" ;;
esac
)";

}  // namespace zembrel::testing
