# Every case of every test program of the build, each in a process of its
# own as ctest runs them, TIER_JOBS at a time (a failed one again alone);
# one result per case, named AREA.Suite.Case as ctest names it. The
# class-level RealPort cases run here on pseudo-terminals, and on the PL011
# in 60-realport-pl011.sh.
. /tier/lib.sh

: >/tmp/cases.list
for prog in "$TIER_BUILD"/tests/*_tests; do
  area=$(basename "$prog" _tests)
  cases=$(list_cases "$prog" "$TIER_CASES") || { fail "cases.$area" "$prog lists no cases"; continue; }
  for c in $cases; do echo "$area.$c $prog $c"; done >>/tmp/cases.list
done
echo "tier: $(wc -l </tmp/cases.list) cases, $TIER_JOBS at a time"
xargs -P "$TIER_JOBS" -n 3 sh -c '. /tier/lib.sh; run_case "$@"' run_case </tmp/cases.list

# A case that failed beside the others runs again alone, as ctest -j1 would
# run it: emulated cores are slow, and timed cases share them. Each one that
# then passes is named, with what it said the first time.
while read -r name prog c; do
  f=/tmp/cases/$(echo "$name" | tr '/' '_')
  read -r kind _ reason <"$f.res"
  [ "$kind" = fail ] || continue
  mv "$f.out" "$f.beside.out"
  run_case "$name" "$prog" "$c"
  read -r kind _ <"$f.res"
  [ "$kind" = ok ] && host_do note "$name passed run alone; beside the other cases: $reason" >/dev/null
done </tmp/cases.list
report_cases $(cut -d' ' -f1 /tmp/cases.list)
host_do note "slowest cases (s): $(cat /tmp/cases/*.sec | sort -rn | head -n 6 | tr '\n' ' ')" >/dev/null
exit 0
