#!/usr/bin/env bash
# testing/soak-summary against logs made up here: what it sums, and that a failed test, an
# executable that crashed or never finished, or a lost figure above 0 makes its last line
# say so and its exit code non-zero.
#   soak_summary_test.sh path/to/soak-summary
set -uo pipefail
summary=${1:?usage: soak_summary_test.sh SOAK-SUMMARY}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# An executable's section as ./qv soak writes it: its output (Windows line ends), then
# the line with its exit code and time.
section() {  # NAME RC SECONDS LINES...
  local name=$1 rc=$2 secs=$3; shift 3
  echo "qv-soak: run $name"
  local line
  for line in "$@"; do printf '%s\r\n' "$line"; done
  printf '\nqv-soak: ran %s exit %d seconds %d\n' "$name" "$rc" "$secs"
}

figures() {  # LOAD FAULTS INPUTS VERIFIED RECORDS HANDLES HEAP LOST
  printf 'QV-SOAK load_operations %s\nQV-SOAK faults_injected %s\nQV-SOAK inputs_tried %s\n' "$1" "$2" "$3"
  printf 'QV-SOAK secrets_verified %s\nQV-SOAK records_checked %s\nQV-SOAK handle_growth %s\n' "$4" "$5" "$6"
  printf 'QV-SOAK heap_growth_bytes %s\nQV-SOAK lost %s\nQV-SOAK dialogs_answered 0\n' "$7" "$8"
}

# check NAME WANT-EXIT WANT-LAST-LINE-PATTERN [WANT-LINE-PATTERN...], of $work/NAME.log
check() {
  local name=$1 want=$2 last=$3; shift 3
  local out rc=0
  out=$("$summary" "$work/$name.log") || rc=$?
  local got; got=$(printf '%s\n' "$out" | tail -1)
  if [ "$rc" -ne "$want" ]; then echo "FAIL $name: exit code $rc, not $want"; failures=$((failures + 1)); fi
  if ! [[ $got =~ $last ]]; then echo "FAIL $name: last line '$got' is not /$last/"; failures=$((failures + 1)); fi
  local pattern
  for pattern in "$@"; do
    if ! grep -Eq -- "$pattern" <<<"$out"; then echo "FAIL $name: no line /$pattern/"; failures=$((failures + 1)); fi
  done
  [ -n "${VERBOSE:-}" ] && printf '%s\n' "$out"
  return 0
}

mapfile -t good_a < <(echo "[       OK ] Load.Many (61000 ms)"; figures 100 0 0 90 40 0 1000 0)
mapfile -t figures_only < <(figures 100 0 0 90 40 0 1000 0)
mapfile -t good_b < <(echo "[       OK ] Input.Table (2000 ms)"; figures 0 7 32 29 0 2 500 0)

# Sums, largest growth, time per executable, nothing lost.
{ section reliability_a 0 61 "${good_a[@]}"; section reliability_b 0 2 "${good_b[@]}"; } >"$work/clean.log"
check clean 0 '^soak: nothing lost$' \
    'load held \(operations\) +100$' 'faults injected +7$' 'inputs tried +32$' 'secrets verified +119$' \
    'trace records checked +40$' 'handle growth \(largest\) +2$' 'heap growth \(largest, bytes\) +1000$' \
    'reliability_a +61 s, 1 tests passed$' 'time +63 s$' ' 61 s  reliability_a: Load.Many'

# A child's figures, even shown in its parent's output, are not summed again.
{ section reliability_a 0 1 "QV-SOAK-CHILD secrets_verified 1000" "QV-SOAK-CHILD lost 5" "${good_a[@]}"; } >"$work/child.log"
check child 0 '^soak: nothing lost$' 'secrets verified +90$'

# A lost figure above 0.
mapfile -t lost < <(figures 10 0 0 9 0 0 0 3)
{ section reliability_a 0 1 "${lost[@]}"; section reliability_b 0 1 "${good_b[@]}"; } >"$work/lost.log"
check lost 1 '^soak: LOST: 3 secrets, records, wipes or resources lost$'

# A failed test, its executable's exit code 1.
{ section reliability_a 1 5 "[  FAILED  ] Load.Many (5000 ms)" "${figures_only[@]}" "[  FAILED  ] Load.Many"; } >"$work/failed.log"
check failed 1 '^soak: LOST: 1 tests failed in reliability_a$' 'reliability_a +5 s, 0 tests passed, 1 FAILED, exit code 1$'

# A crash: the output ends without figures, whatever came before.
{ section reliability_a 0 1 "${good_a[@]}"; section reliability_b 3 9 "[ RUN      ] Input.Table" "wine: Unhandled page fault"; } >"$work/crashed.log"
check crashed 1 '^soak: LOST: reliability_b printed no figures \(exit code 3\)$'

# Ended with a code of its own after its figures (a stuck thread's report).
{ section reliability_a 3 1 "${good_a[@]}"; } >"$work/exit-code.log"
check exit-code 1 '^soak: LOST: reliability_a ended with exit code 3$'

# The soak stopped in the middle of an executable.
{ section reliability_a 0 1 "${good_a[@]}"; echo "qv-soak: run reliability_b"; echo "[ RUN      ] Input.Table"; } >"$work/unfinished.log"
check unfinished 1 '^soak: LOST: reliability_b did not finish$'

# No executable at all.
: >"$work/empty.log"
check empty 1 '^soak: LOST: no reliability executable ran$'

# Everything at once, in one line.
{ section reliability_a 1 1 "[  FAILED  ] Load.Many (5 ms)" "${lost[@]}"; section reliability_b 139 1; } >"$work/all.log"
check all 1 '^soak: LOST: 1 tests failed in reliability_a; reliability_b printed no figures \(exit code 139\); 3 secrets'

if [ "$failures" -ne 0 ]; then echo "soak_summary_test: $failures failures"; exit 1; fi
echo "soak_summary_test: passed"
