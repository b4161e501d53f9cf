# ClosePort on COM2 puts the saved line back only once the UART's
# transmitter is empty, not as soon as the driver's queue is. The far end
# stops reading until QEMU's 16550A has bytes in its FIFO and a stalled
# transmitter (QEMU keeps LSR TEMT clear while its socket refuses bytes);
# the driver's queue is then discarded (TCOFLUSH: the 8250 leaves its FIFO
# alone), so the queue reads 0 while the transmitter is not empty. The far
# end reads again a while after ClosePort has begun: the saved divisor and
# line must not be written before that.
. /tier/lib.sh

name=uart.close-waits-for-empty-transmitter
# The saved line: 1200 7E1 (divisor 96, LCR 1a); the class opens at 115200 8N1.
stty -F "$TIER_UART" 1200 cs7 parenb -parodd -cstopb -crtscts
host_do uart_drain >/dev/null
host_do uart_hold >/dev/null
bg_start fifo tier_close_drain 2 2048 flush
bg_wait_output fifo 'lsr' 20000
host_do uart_writes >/dev/null # the open's and the data's
bg_keys fifo 'go\n'
# Well inside the wait's bound (the stall bound, 500 ms, and 64 characters).
sleep 0.2
held=$(host_do uart_writes)
host_do uart_release >/dev/null
rc=$(bg_wait fifo 20000)
bg_stop fifo
after=$(host_do uart_writes)
host_do uart_read 4096 500 >/dev/null
host_do uart_drain >/dev/null

# "queued N lsr X": the queue and the line status just before ClosePort.
set -- $(sed -n 's/^queued //p' /tmp/fifo.out)
if [ "$rc" != 0 ]; then
  fail "$name" "tier_close_drain exited '$rc': $(tail -n 2 /tmp/fifo.out | tr '\n' '|')"
elif [ "$1" != 0 ] || [ "$2" != lsr ] || [ "$3" = none ] || [ $((0x${3:-1} & 1)) != 0 ]; then
  fail "$name" "no empty queue with a busy transmitter before the close (queued ${1:-?}, lsr ${3:-?}): the setup did not hold bytes in the UART"
elif echo "$held" | grep -qE '(^| )(lcr|dll|dlm)='; then
  fail "$name" "the saved line came back while the UART still held bytes (before the far end read again): $(echo "$held" | cut -c1-200)"
elif ! echo "$after" | grep -qE '(^| )dll=60( |$)'; then
  fail "$name" "the saved divisor (60) was not written back after the far end read again: $(echo "$after" | cut -c1-200)"
else
  ok "$name"
fi
echo "tier: close-transmitter: $(grep -E '^(queued|closed)' /tmp/fifo.out | tr '\n' ' ')held: $(echo "$held" | cut -c1-100); after: $(echo "$after" | cut -c1-200)"
stty -F "$TIER_UART" 9600 cs8 -parenb -cstopb

# Nothing sent, nothing to wait for: QEMU's FTDI model never reports its
# transmitter empty, so closes that waited regardless would each take the
# wait's bound (over 500 ms). An open and close of it through the class, with
# its saved line, is timed against the same on the UART.
name=ftdi.close-without-output-waits-not
t0=$(host_do elapsed)
tier_class_open "$TIER_UART" 2 9600 >/tmp/cu.out 2>&1
t1=$(host_do elapsed)
tier_class_open "$TIER_FTDI" 3 9600 >/tmp/cf.out 2>&1
t2=$(host_do elapsed)
uart_ms=$((t1 - t0))
ftdi_ms=$((t2 - t1))
lsr=$(sed -n 's/^lsr //p' /tmp/cf.out)
if ! grep -q '^open [1-9]' /tmp/cu.out || ! grep -q '^open [1-9]' /tmp/cf.out; then
  fail "$name" "the class did not open both: $(cat /tmp/cu.out /tmp/cf.out | tr '\n' '|')"
elif [ -z "$lsr" ] || [ $((0x$lsr & 1)) != 0 ]; then
  skip "$name" "the FTDI reports an empty transmitter here (lsr '$lsr'): no wait to leave out"
elif [ $ftdi_ms -gt $((uart_ms + 400)) ]; then
  fail "$name" "an open and close with nothing sent took $ftdi_ms ms on the FTDI (lsr $lsr), $uart_ms ms on the UART"
else
  ok "$name"
fi
echo "tier: close-transmitter: idle open and close: uart $uart_ms ms, ftdi $ftdi_ms ms (lsr $lsr)"
exit 0
