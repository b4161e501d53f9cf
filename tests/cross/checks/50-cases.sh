# Every case of every test program of the build, each in a process of its
# own as ctest runs them, TIER_JOBS at a time; one result per case, named
# AREA.Suite.Case as ctest names it. The class-level RealPort cases run
# here on pseudo-terminals, and on the PL011 in 60-realport-pl011.sh.
. /tier/lib.sh

: >/tmp/cases.list
for prog in "$TIER_BUILD"/tests/*_tests; do
  area=$(basename "$prog" _tests)
  cases=$(list_cases "$prog" "$TIER_CASES") || { fail "cases.$area" "$prog lists no cases"; continue; }
  for c in $cases; do echo "$area.$c $prog $c"; done >>/tmp/cases.list
done
echo "tier: $(wc -l </tmp/cases.list) cases, $TIER_JOBS at a time"
xargs -P "$TIER_JOBS" -n 3 sh -c '. /tier/lib.sh; run_case "$@"' run_case </tmp/cases.list
report_cases $(cut -d' ' -f1 /tmp/cases.list)
exit 0
