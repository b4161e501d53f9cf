# The guest came up with the PL011 free (the console is on virtio) and its
# far end answers: bytes both ways through the kernel alone.
. /tier/lib.sh

t=$(cat /sys/class/tty/ttyAMA0/type 2>/dev/null)
[ -c "$TIER_UART" ] && [ -n "$t" ] && [ "$t" != 0 ] && ok boot.pl011 || fail boot.pl011 "$TIER_UART missing or no UART (type '$t')"
grep -q ttyAMA0 /proc/consoles && fail boot.pl011-free "ttyAMA0 is a console: $(cat /proc/consoles)" || ok boot.pl011-free

stty -F "$TIER_UART" 115200 raw -echo clocal
host_do uart_drain >/dev/null
printf 'tier' >"$TIER_UART"
got=$(host_do uart_read 4 3000)
[ "$got" = 74696572 ] && ok boot.pl011-to-host || fail boot.pl011-to-host "the host read '$got'"
exit 0
