# The guest came up with its three drivers and the host answers.
. /tier/lib.sh

for dev in "$TIER_UART" "$TIER_FTDI" "$TIER_ACM" "$TIER_GADGET"; do
  n=${dev#/dev/}
  if [ -c "$dev" ]; then ok "boot.node-$n"; else fail "boot.node-$n" "$dev is missing"; fi
done

echo "tier: 8250 at 0x2f8: LCR $(uart_reg LCR) MCR $(uart_reg MCR) SCR $(uart_reg SCR)"
t=$(cat /sys/class/tty/ttyS1/type 2>/dev/null)
[ "$t" = 4 ] && ok boot.uart-16550a || fail boot.uart-16550a "ttyS1's sysfs type is '$t', not 4 (16550A)"

# The host's end of the UART: bytes both ways.
host_do uart_drain >/dev/null
stty -F "$TIER_UART" 115200 raw -echo clocal
printf 'tier' >"$TIER_UART"
got=$(host_do uart_read 4 3000)
[ "$got" = 74696572 ] && ok boot.uart-to-host || fail boot.uart-to-host "the host read '$got'"
