# ClosePort on COM2 (the UART) puts the port's saved line back only after
# the output still queued at the close has gone to the UART: in the UART's
# register writes, every data byte comes before the divisor and line of the
# restore. QEMU does not pace bytes by the bit rate, so the far end stops
# reading to keep the tail queued, and reads again once the close has begun.
. /tier/lib.sh

name=uart.close-drains-before-restore
n=2048
# The saved line: 1200 7E1 (divisor 96, LCR 1a); the class opens at 115200 8N1.
stty -F "$TIER_UART" 1200 cs7 parenb -parodd -cstopb -crtscts
host_do uart_drain >/dev/null
host_do uart_writes >/dev/null
host_do uart_hold >/dev/null
bg_start drain tier_close_drain 2 $n
waited=0
until grep -q '^queued\|^open 0' /tmp/drain.out 2>/dev/null || [ $waited -ge 20000 ]; do
  sleep 0.02
  waited=$((waited + 20))
done
# The close is under way (its drain gives up after 500 ms without progress).
sleep 0.1
host_do uart_release >/dev/null
rc=$(bg_wait drain 20000)
bg_stop drain
got=$(host_do uart_read $n 10000)
writes=$(host_do uart_writes)
want=$(awk -v n=$n 'BEGIN { for (i = 0; i < n; i++) printf "%02x", i % 256 }')
queued=$(sed -n 's/^queued //p' /tmp/drain.out)

# "SENT LATE BACK": data bytes written, those written after the first line
# or divisor write that followed the data, and 1 if the saved divisor came back.
set -- $(echo "$writes" | awk '{
  for (i = 1; i <= NF; i++) {
    t = $i
    if (t ~ /^thr\*/) { c = substr(t, 5) + 0; sent += c; if (restored) late += c }
    else if (sent > 0 && t ~ /^(lcr|dll|dlm)=/) { restored = 1; if (t == "dll=60") back = 1 }
  }
} END { printf "%d %d %d\n", sent, late, back }')
if [ "$rc" != 0 ]; then
  fail "$name" "tier_close_drain exited '$rc': $(tail -n 2 /tmp/drain.out | tr '\n' '|')"
elif [ "${queued:-0}" -le 0 ]; then
  fail "$name" "nothing was queued at the close ('$queued'): the far end's hold did not keep the tail"
elif [ "$3" != 1 ]; then
  fail "$name" "the saved divisor (60) was not written back after the data: $(echo "$writes" | cut -c1-200)"
elif [ "$2" != 0 ]; then
  fail "$name" "the saved line came back with $2 of $1 data bytes still to go ($queued queued at the close)"
elif [ "$1" != $n ] || [ "$got" != "$want" ]; then
  fail "$name" "the driver wrote $1 bytes and the far end read ${#got} hex digits, not $n bytes as sent"
else
  ok "$name"
fi
echo "tier: close-drain: queued $queued at the close; writes: $(echo "$writes" | cut -c1-300)"
stty -F "$TIER_UART" 9600 cs8 -parenb -cstopb
exit 0
