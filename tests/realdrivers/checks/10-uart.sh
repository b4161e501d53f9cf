# The class on the 8250: the line it sets, seen in the UART's registers, and
# the DTR rises one open gives; the tool's data both ways.
. /tier/lib.sh

# The LCR's meaningful bits: without parity (PEN clear) the driver's even
# parity bit (EPS) means nothing.
lcr_bits() {
  local v=$((0x$1))
  [ $((v & 0x08)) = 0 ] && v=$((v & ~0x10))
  printf %02x $v
}

# rate data parity stop -> divisor (115200 / rate) and LCR
while read -r rate data parity stop div lcr; do
  name=uart.class-line-$rate-$data$parity$stop
  bg_start line tier_class_open "$TIER_UART" 10 "$rate" "$data" "$parity" "$stop" 3000
  if ! bg_wait_output line "open 10" 10000; then
    fail "$name" "did not open: $(cat /tmp/line.out)"
    bg_stop line
    continue
  fi
  got_lcr=$(lcr_bits "$(uart_reg LCR)")
  got_div=$((0x$(uart_reg DLM) * 256 + 0x$(uart_reg DLL)))
  bg_stop line
  if [ "$got_lcr" = "$lcr" ] && [ "$got_div" = "$div" ]; then
    ok "$name"
  else
    fail "$name" "LCR $got_lcr divisor $got_div, want LCR $lcr divisor $div"
  fi
done <<'TABLE'
115200 8 0 1 1 03
57600 5 0 1 2 00
19200 7 1 1 6 1a
9600 6 0 2 12 05
2400 8 2 2 48 0f
TABLE

# One open and close of a port numbered 10 or above (nothing saved or put
# back) raises DTR once and drops it once, as stty -F does.
host_do dtr_rises >/dev/null
host_do dtr_falls >/dev/null
tier_class_open "$TIER_UART" 10 >/dev/null 2>&1
r=$(host_do dtr_rises)
f=$(host_do dtr_falls)
[ "$r" = 1 ] && [ "$f" = 1 ] && ok uart.dtr-one-pulse-com10 ||
  fail uart.dtr-one-pulse-com10 "$r rises and $f falls of DTR"
stty -F "$TIER_UART" >/dev/null
r=$(host_do dtr_rises)
[ "$r" = 1 ] && ok uart.dtr-one-pulse-stty || fail uart.dtr-one-pulse-stty "$r rises of DTR"

# comport term on the UART: typed bytes reach the far end, the far end's
# reach the screen.
host_do uart_drain >/dev/null
bg_start term comport term "$TIER_UART" --baud 38400
if bg_wait_output term "open at" 10000; then
  bg_keys term 'AT\r'
  got=$(host_do uart_read 3 5000)
  host_do uart_write 4f4b0d0a >/dev/null # OK\r\n
  if [ "$got" != 41540d ]; then
    fail uart.term-data "the far end read '$got', not 41540d"
  elif ! bg_wait_output term "OK" 5000; then
    fail uart.term-data "the reply did not show: $(tail -n 1 /tmp/term.out)"
  else
    ok uart.term-data
  fi
  div=$((0x$(uart_reg DLM) * 256 + 0x$(uart_reg DLL)))
  [ "$div" = 3 ] && ok uart.term-baud-38400 || fail uart.term-baud-38400 "divisor $div, not 3"
  bg_keys term '\001x'
  rc=$(bg_wait term 10000)
  [ "$rc" = 0 ] && ok uart.term-quit || fail uart.term-quit "Ctrl-A x: exit status '$rc'"
else
  fail uart.term-data "comport term did not open: $(cat /tmp/term.out)"
fi
bg_stop term
exit 0
