# What the tool and the library report is what the driver took, the line
# pulses once per open, and serial-core nodes with no UART get no COM name.
. /tier/lib.sh

# has NAME FILE TEXT: ok when FILE holds TEXT, else fail with FILE's last lines.
has() {
  if grep -qF -- "$3" "$2"; then ok "$1"; else fail "$1" "no \"$3\" in: $(tail -n 3 "$2" | tr '\n' '|')"; fi
}
hasnt() {
  if grep -qF -- "$3" "$2"; then fail "$1" "\"$3\" in: $(grep -F -- "$3" "$2" | head -n 1)"; else ok "$1"; fi
}

# ---- The tool reports what the driver took ----------------------------------

# The 16550A's clock tops out at 115200: 230400 is refused, the port stays.
stty -F "$TIER_UART" 9600 cs8 -parenb -cstopb
comport term "$TIER_UART" --baud 230400 --wait 0 </dev/null >/tmp/t.out 2>&1
has readback.uart-230400-banner /tmp/t.out "$TIER_UART open at 9600 8N1"
has readback.uart-230400-refused /tmp/t.out "bit rate 230400 refused by the driver; the port stays at 9600"
dll=$(uart_reg DLL)
dlm=$(uart_reg DLM)
[ "$dlm$dll" = 000c ] && ok readback.uart-230400-divisor || fail readback.uart-230400-divisor "divisor $dlm$dll, not 000c (9600)"

# Ctrl-A u at the UART's top rate is refused, and the next key starts from
# the rate the port kept.
bg_start keys comport term "$TIER_UART" --baud 115200
if bg_wait_output keys "open at 115200 8N1" 10000; then
  bg_keys keys '\001u'
  bg_wait_output keys "bit rate 230400 refused by the driver; the port stays at 115200" 5000 &&
    ok readback.uart-key-up-refused || fail readback.uart-key-up-refused "$(tail -n 1 /tmp/keys.out)"
  bg_keys keys '\001d'
  bg_wait_output keys "bit rate 57600" 5000 &&
    ok readback.uart-key-down-from-kept || fail readback.uart-key-down-from-kept "$(tail -n 1 /tmp/keys.out)"
  bg_keys keys '\001x'
else
  fail readback.uart-key-up-refused "comport term did not open: $(cat /tmp/keys.out)"
fi
bg_stop keys

# Two stop bits need six data bits or more.
comport term "$TIER_UART" --baud 9600 --data 5 --stop 2 --wait 0 </dev/null >/tmp/t.out 2>&1
has readback.uart-5n2-banner /tmp/t.out "$TIER_UART open at 9600 8N1"
has readback.uart-5n2-refused /tmp/t.out "5N2 refused by the driver; the port stays at 8N1"

# ftdi_sio refuses 6 data bits ("requested CSIZE setting not supported").
stty -F "$TIER_FTDI" 9600 cs8 -parenb -cstopb
comport term "$TIER_FTDI" --baud 9600 --data 6 --wait 0 </dev/null >/tmp/t.out 2>&1
has readback.ftdi-6-data-banner /tmp/t.out "$TIER_FTDI open at 9600 8N1"
has readback.ftdi-6-data-refused /tmp/t.out "6N1 refused by the driver; the port stays at 8N1"

# ---- The library reports what the kernel holds --------------------------------

tier_line_readback "$TIER_FTDI" 10 19200 0 6 1 >/tmp/l.out 2>/tmp/l.err
line=$(cat /tmp/l.out)
case "$line" in
"driver 8N1 kernel 8N1 rate 19200 "*) ok readback.ftdi-getlinectrl ;;
*) fail readback.ftdi-getlinectrl "after SetComPortInfo 19200 6N1: $line" ;;
esac
# A range only where the driver tells it: the UART's base rate (divisor 1)
# down to its largest divisor, 65535 (115200 / 65535, rounded up: 2); the
# FTDI's base (24000000) is no rate it offers.
comport status "$TIER_UART" >/tmp/s.out 2>&1
has readback.uart-range /tmp/s.out "(the device offers 2 to 115200)"
comport status "$TIER_FTDI" >/tmp/s.out 2>&1
has readback.ftdi-status /tmp/s.out "bit rate:"
hasnt readback.ftdi-no-range /tmp/s.out "offers"

# ---- One DTR rise per open --------------------------------------------------------

# rises_of NAME CMD...: runs CMD and reports "RISES FALLS" of DTR it caused.
rises_of() {
  host_do dtr_rises >/dev/null
  host_do dtr_falls >/dev/null
  "$@" >/tmp/r.out 2>&1
  echo "$(host_do dtr_rises) $(host_do dtr_falls)"
  echo "tier: $* gave $(tail -n 2 /tmp/r.out | tr '\n' '|')" >&2
}
one_pulse() { # NAME "RISES FALLS" MOST
  set -- "$1" $2 "$3"
  if [ "$2" -ge 1 ] && [ "$2" -le "$4" ] && [ "$3" -le "$4" ]; then ok "$1"; else fail "$1" "$2 rises and $3 falls of DTR, at most $4 wanted"; fi
}
stty -F "$TIER_UART" hupcl
sttys=$(rises_of busybox stty -F "$TIER_UART")
set -- $sttys
[ "$1" -eq 1 ] && ok dtr.stty-once || fail dtr.stty-once "stty -F: $1 rises, $2 falls"
one_pulse dtr.com8-one-rise "$(rises_of env COMPORT_DEVICE_COM8="$TIER_UART" tier_class_open "$TIER_UART" 8 9600)" 1
one_pulse dtr.com10-one-rise "$(rises_of tier_class_open "$TIER_UART" 10 9600)" 1
one_pulse dtr.status-like-stty "$(rises_of comport status "$TIER_UART")" "$1"
one_pulse dtr.status-com2-like-stty "$(rises_of comport status COM2)" "$1"
one_pulse dtr.term-send-like-stty "$(rises_of comport term "$TIER_UART" --send x --wait 0)" "$1"

# ---- No COM names for nodes with no UART --------------------------------------------

comport list >/tmp/list.out 2>&1
for n in 0 2 3; do
  t=$(cat /sys/class/tty/ttyS$n/type 2>/dev/null)
  if [ "$t" != 0 ]; then
    skip "list.no-com-for-ttyS$n" "ttyS$n has type '$t' here, not 0"
    continue
  fi
  if grep -q " /dev/ttyS$n " /tmp/list.out; then
    fail "list.no-com-for-ttyS$n" "$(grep " /dev/ttyS$n " /tmp/list.out)"
  else
    ok "list.no-com-for-ttyS$n"
  fi
done
has list.com2-for-the-uart /tmp/list.out "COM2   /dev/ttyS1  (default)"
comport status COM3 >/tmp/s.out 2>&1
has list.status-com3-no-uart /tmp/s.out "COM3 (/dev/ttyS2): no UART behind /dev/ttyS2"
comport term /dev/ttyS3 --send x >/tmp/s.out 2>&1
has list.term-ttys3-no-uart /tmp/s.out "/dev/ttyS3: no UART behind /dev/ttyS3"
exit 0
