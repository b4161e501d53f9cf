# The cross tier's own part of /tier/lib.sh (after tests/qemu/guest/lib.sh):
#   host_do pl011_reg OFFSET  the last value the guest wrote to the PL011's
#                             register at OFFSET (hex: 24 IBRD, 28 FBRD,
#                             2c LCR_H, 30 CR), from QEMU's trace
#   (line: uart, the PL011's far end)
#   . /tier/tier.env          TIER_BUILD, TIER_JOBS, TIER_CASES
. /tier/tier.env

# run_case NAME PROGRAM CASE: one gtest case in a process of its own, in the
# program's folder (as ctest runs it), killed after 300 s; its result goes
# to /tmp/cases/NAME.res as "ok|skip|fail NAME [REASON]", its output and
# its seconds (NAME.sec) beside.
run_case() {
  local name=$1 prog=$2 c=$3 f rc started
  f=/tmp/cases/$(echo "$name" | tr '/' '_')
  mkdir -p /tmp/cases
  started=$(date +%s)
  (cd "$(dirname "$prog")" && exec timeout -s KILL 300 "$prog" --gtest_filter="$c") </dev/null >"$f.out" 2>&1
  rc=$?
  echo "$(($(date +%s) - started)) $name" >"$f.sec"
  if [ $rc -ne 0 ]; then
    [ $rc = 137 ] && why="killed after 300 s" || why="exit status $rc"
    echo "fail $name $why: $(grep -m1 -A3 'Failure$' "$f.out" | tail -n +2 | tr '\n' ' ')" >"$f.res"
  elif grep -q '^\[  SKIPPED \]' "$f.out"; then
    echo "skip $name $(grep -A1 ': Skipped$' "$f.out" | tail -n 1)" >"$f.res"
  elif grep -q '^\[       OK \]' "$f.out"; then
    echo "ok $name" >"$f.res"
  else
    echo "fail $name the program ran no case" >"$f.res"
  fi
}

# report_cases NAME...: the results of run_case, in the order given; a
# failed case's output goes to the console.
report_cases() {
  local name f kind reason
  for name in "$@"; do
    f=/tmp/cases/$(echo "$name" | tr '/' '_')
    read -r kind _ reason <"$f.res" || { fail "$name" "no result"; continue; }
    case "$kind" in
    ok) ok "$name" ;;
    skip) skip "$name" "$reason" ;;
    *)
      cat "$f.out"
      fail "$name" "$reason"
      ;;
    esac
  done
}

# list_cases PROGRAM FILTER: the program's cases, one a line.
list_cases() {
  "$1" --gtest_list_tests --gtest_filter="$2" | awk '
    /^[^ ]/ { suite = $1; next }
    /^  / { print suite $1 }'
}
