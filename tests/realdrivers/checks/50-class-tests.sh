# The project's own class-level tests on the UART (COMPORT_TEST_TTY), each
# case in a process of its own as ctest runs them; one result per case.
. /tier/lib.sh

# gtest program and the filter of its real-device cases
while read -r prog filter; do
  if ! command -v "$prog" >/dev/null; then
    fail "class.$prog" "$prog is not in the guest"
    continue
  fi
  cases=$("$prog" --gtest_list_tests --gtest_filter="$filter" | awk '
    /^[^ ]/ { suite = $1; next }
    /^  / { print suite $1 }')
  [ -n "$cases" ] || fail "class.$prog" "no cases match $filter"
  for c in $cases; do
    if "$prog" --gtest_filter="$c" >/tmp/case.out 2>&1; then
      if grep -q '^\[  SKIPPED \]' /tmp/case.out; then
        skip "class.$c" "$(grep -A1 ': Skipped$' /tmp/case.out | tail -n 1)"
      else
        ok "class.$c"
      fi
    else
      cat /tmp/case.out
      fail "class.$c" "$(grep -m1 -A3 'Failure$' /tmp/case.out | tail -n +2 | tr '\n' ' ')"
    fi
  done
done <<'PROGRAMS'
comport_tests RealPort.*
PROGRAMS
exit 0
