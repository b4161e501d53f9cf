# comport term's own lines and mark/space parity on the 8250, seen in the
# UART's registers: LCR (PEN 0x08, EPS 0x10, stick parity 0x20) and MCR
# (DTR 0x01, RTS 0x02).
. /tier/lib.sh

mcr_has() { [ $((0x$(uart_reg MCR) & $1)) != 0 ]; }

# The class: parity 3 is mark, 4 space (stick parity), on the UART itself.
while read -r data parity lcr name; do
  bg_start line tier_class_open "$TIER_UART" 10 9600 "$data" "$parity" 1 3000
  if bg_wait_output line "open 10" 10000; then
    got=$(uart_reg LCR)
    [ "$got" = "$lcr" ] && ok "uart.class-$name" || fail "uart.class-$name" "LCR $got, want $lcr"
  else
    fail "uart.class-$name" "did not open: $(cat /tmp/line.out)"
  fi
  bg_stop line
done <<'TABLE'
8 3 2b mark-8M1
7 4 3a space-7S1
TABLE

# The terminal: mark parity in its banner; DTR and RTS off after the open and
# after a bit-rate key; the keys that toggle RTS and pulse DTR.
bg_start term comport term "$TIER_UART" --parity mark --dtr off --rts off --no-rtscts
if bg_wait_output term "open at 115200 8M1" 10000; then
  ok uart.term-mark-banner
  [ "$(uart_reg LCR)" = 2b ] && ok uart.term-mark-lcr || fail uart.term-mark-lcr "LCR $(uart_reg LCR)"
  mcr_has 0x03 && fail uart.term-dtr-rts-off "MCR $(uart_reg MCR)" || ok uart.term-dtr-rts-off
  bg_keys term '\001u'
  bg_wait_output term "bit rate 230400" 5000
  mcr_has 0x03 && fail uart.term-lines-after-rate "MCR $(uart_reg MCR)" || ok uart.term-lines-after-rate
  bg_keys term '\001g'
  bg_wait_output term "RTS on" 5000
  mcr_has 0x02 && ok uart.term-rts-key || fail uart.term-rts-key "MCR $(uart_reg MCR)"
  host_do dtr_rises >/dev/null
  bg_keys term '\001p'
  bg_wait_output term "DTR pulsed" 5000
  [ "$(host_do dtr_rises)" = 1 ] && ok uart.term-dtr-pulse || fail uart.term-dtr-pulse "no DTR rise"
  bg_keys term '\001x'
  rc=$(bg_wait term 10000)
  [ "$rc" = 0 ] || fail uart.term-lines-quit "exit status '$rc'"
else
  fail uart.term-mark-banner "$(cat /tmp/term.out)"
fi
bg_stop term

# --noreset: DTR is not dropped when the session ends, and HUPCL stays clear.
stty -F "$TIER_UART" hupcl
host_do dtr_falls >/dev/null
comport term "$TIER_UART" --noreset --wait 0 </dev/null >/tmp/t.out 2>&1
falls=$(host_do dtr_falls)
[ "$falls" = 0 ] && mcr_has 0x01 && ok uart.term-noreset || fail uart.term-noreset "$falls DTR falls, MCR $(uart_reg MCR)"
stty -F "$TIER_UART" hupcl
exit 0
