# The class-level RealPort cases on the PL011 (COMPORT_TEST_TTY), one after
# another: they share the device. A case the UART cannot hold (QEMU's PL011
# has no loopback) skips with the reason its probe found.
. /tier/lib.sh

prog=$TIER_BUILD/tests/comport_tests
names=
for c in $(list_cases "$prog" "RealPort*"); do
  COMPORT_TEST_TTY=$TIER_UART run_case "pl011.comport.$c" "$prog" "$c"
  names="$names pl011.comport.$c"
done
[ -n "$names" ] || fail pl011.comport "no RealPort cases in $prog"
report_cases $names
exit 0
