# The tool on the PL011 (ttyAMA0, driver uart-pl011) with the host on its
# far end: list names the AMBA UART and its driver, status reads it, and a
# terminal at 57600 7E2 sets the UART's registers so (LCR_H, IBRD/FBRD from
# QEMU's trace) and carries bytes both ways.
. /tier/lib.sh

t=${TIER_UART#/dev/}
driver=$(basename "$(readlink "/sys/class/tty/$t/device/driver")")
comport list >/tmp/list.txt 2>&1 || fail pl011.list "exit status $?: $(cat /tmp/list.txt)"
comport list --json >/tmp/list.json 2>&1 || fail pl011.list-json "exit status $?: $(cat /tmp/list.json)"
line=$(grep "^$TIER_UART " /tmp/list.txt)
case "$line" in
*"driver $driver"*) ok pl011.list ;;
*) fail pl011.list "no line for $TIER_UART with driver $driver: $(tr '\n' '|' </tmp/list.txt)" ;;
esac
grep -q "\"device\": \"$TIER_UART\"[^}]*\"driver\": \"$driver\"" /tmp/list.json &&
  ok pl011.list-json || fail pl011.list-json "$(cat /tmp/list.json)"

check pl011.status comport status "$TIER_UART"

# LCR_H: PEN 0x02, EPS 0x04, STP2 0x08, WLEN 0x60 (0x40: 7 bits); FEN and
# BRK are masked out. The bit rate from the divisor and the UART's clock.
bg_start term comport term "$TIER_UART" -b 57600 -y even -d 7 -p 2 --flow none
if bg_wait_output term "open at 57600 7E2" 10000; then
  ok pl011.term-open
  lcrh=$(host_do pl011_reg 2c)
  [ $((0x${lcrh:-0} & 0x6e)) = $((0x4e)) ] && ok pl011.lcr-h-7e2 || fail pl011.lcr-h-7e2 "LCR_H 0x$lcrh"
  ibrd=$(host_do pl011_reg 24)
  fbrd=$(host_do pl011_reg 28)
  clk=$(cat "/sys/class/tty/$t/uartclk" 2>/dev/null)
  if [ -n "$ibrd" ] && [ -n "$fbrd" ] && [ -n "$clk" ]; then
    rate=$((clk * 4 / (64 * 0x$ibrd + 0x$fbrd)))
    [ $((rate * 100 / 57600)) -ge 99 ] && [ $((rate * 100 / 57600)) -le 101 ] &&
      ok pl011.divisor-57600 || fail pl011.divisor-57600 "IBRD 0x$ibrd FBRD 0x$fbrd at $clk Hz: $rate bit/s"
  else
    fail pl011.divisor-57600 "IBRD '$ibrd' FBRD '$fbrd' clock '$clk'"
  fi
  settings=$(stty -F "$TIER_UART" -a 2>&1 | tr '\n' ' ')
  bad=
  for want in "speed 57600" " cs7" " parenb" " -parodd" " cstopb"; do
    case "$settings" in *"$want"*) ;; *) bad="$bad$want;" ;; esac
  done
  [ -z "$bad" ] && ok pl011.termios-7e2 || fail pl011.termios-7e2 "missing$bad in: $settings"

  host_do uart_drain >/dev/null
  host_do uart_write "$(printf 'from-host' | od -An -tx1 | tr -d ' \n')" >/dev/null
  bg_wait_output term from-host 5000 && ok pl011.host-to-guest || fail pl011.host-to-guest "$(tail -c 200 /tmp/term.out)"
  bg_keys term 'typed'
  got=$(host_do uart_read 5 5000)
  [ "$got" = 7479706564 ] && ok pl011.guest-to-host || fail pl011.guest-to-host "the host read '$got'"
  bg_keys term '\001x'
  rc=$(bg_wait term 10000)
  [ "$rc" = 0 ] && ok pl011.term-quit || fail pl011.term-quit "exit status '$rc': $(tail -c 200 /tmp/term.out)"
else
  fail pl011.term-open "$(cat /tmp/term.out)"
fi
bg_stop term
exit 0
