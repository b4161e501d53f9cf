# A device that goes away mid-stream, under the reference's client loop
# (tier_gone_loop): the FTDI adapter unplugged by the host, the CDC-ACM port
# gone with its gadget (g_serial unloaded). The wait must say gone, the
# process idle after it, the object keep its results and close at once,
# and the same COM name open again once the device is back, with data both
# ways. And bit rates beyond 4000000 where the driver takes them.
. /tier/lib.sh

uptime_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }

# wait_line FILE PATTERN MS: until a line of FILE matches PATTERN.
wait_line() {
  local waited=0
  while ! grep -q "$2" "$1" 2>/dev/null; do
    [ $waited -ge "$3" ] && return 1
    sleep 0.05
    waited=$((waited + 50))
  done
}

# field FILE LINE KEY: the value of KEY=VALUE on the first line starting LINE.
field() { grep "^$2 " "$1" | head -n 1 | tr ' ' '\n' | sed -n "s/^$3=//p"; }

# after_gone KIND FILE T0: what follows the gone answer, T0 the moment of the unplug.
after_gone() {
  local kind=$1 out=$2 t0=$3
  if ! wait_line "$out" '^gone' 3000; then
    fail "gone.$kind-wait-says-gone" "the loop went on: $(tail -n 1 "$out")"
    return 1
  fi
  local rc at
  rc=$(field "$out" gone rc)
  at=$(field "$out" gone at_ms)
  echo "tier: $kind: the wait said gone $((at - t0)) ms after the unplug ($(grep '^gone' "$out"))"
  if [ "$rc" = 55 ] && [ $((at - t0)) -lt 1000 ]; then ok "gone.$kind-wait-says-gone"; else
    fail "gone.$kind-wait-says-gone" "rc $rc, $((at - t0)) ms after the unplug"; fi
  wait_line "$out" '^closed' 5000
  # Under 1 % of a core; where the quiet open object itself costs more than
  # half of that (an emulated CPU), no more than twice what it cost then.
  # A spinning loop takes the whole core.
  local cpu base
  cpu=$(field "$out" idle cpu_permille)
  base=$(field "$out" baseline cpu_permille)
  echo "tier: $kind: $(grep -E '^(baseline|idle|results|closed)' "$out" | tr '\n' ' ')"
  if [ -n "$cpu" ] && { [ "$cpu" -lt 10 ] || { [ "$base" -ge 5 ] && [ "$cpu" -le $((2 * base)) ]; }; }; then
    ok "gone.$kind-idle-after"
  else
    fail "gone.$kind-idle-after" "CPU $cpu per mille of a core over the second after (quiet: $base)"
  fi
  grep -q '^results open=[0-9]* status=1 queued=0' "$out" && ok "gone.$kind-results-kept" ||
    fail "gone.$kind-results-kept" "$(grep '^results' "$out")"
  local closed
  closed=$(field "$out" closed ms)
  if [ -n "$closed" ] && [ "$closed" -lt 400 ]; then ok "gone.$kind-closes-at-once"; else
    fail "gone.$kind-closes-at-once" "ClosePort took $closed ms"; fi
}

# ---- FTDI: unplugged by the host ---------------------------------------------
out=/tmp/gone-ftdi.out
host_do ftdi_drain >/dev/null
tier_gone_loop loop "$TIER_FTDI" 3 115200 >"$out" 2>&1 &
pid=$!
if wait_line "$out" '^baseline' 8000; then
  for i in 1 2 3 4 5 6 7 8; do host_do ftdi_write 303132333435363738390d0a >/dev/null; done
  wait_line "$out" '^rx 96$' 5000 && ok gone.ftdi-stream || fail gone.ftdi-stream "$(tail -n 1 "$out")"
  host_do ftdi_write 6d69642d73747265616d >/dev/null # still coming as the plug is pulled
  host_do unplug ftdi >/dev/null
  t0=$(uptime_ms)
  after_gone ftdi "$out" "$t0"
  host_do plug ftdi >/dev/null
  wait_for_node "$TIER_FTDI" 10000
  if wait_line "$out" '^reopened' 35000; then
    host_do ftdi_write 706f6e67 >/dev/null # pong
    wait_line "$out" '^sent ping' 25000
    got=$(host_do ftdi_read 5 5000)
    if grep -q '^got pong' "$out" && [ "$got" = 70696e670d ]; then ok gone.ftdi-back-both-ways; else
      fail gone.ftdi-back-both-ways "read '$got' from the port; $(tail -n 1 "$out")"; fi
  else
    fail gone.ftdi-back-both-ways "not reopened: $(tail -n 1 "$out")"
  fi
else
  fail gone.ftdi-stream "did not open: $(cat "$out")"
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null

# ---- CDC-ACM: the gadget unloaded and loaded again -------------------------------
out=/tmp/gone-acm.out
tier_gone_loop loop "$TIER_ACM" 4 115200 >"$out" 2>&1 &
pid=$!
if wait_line "$out" '^baseline' 8000; then
  stty -F "$TIER_GADGET" raw -echo
  (while :; do printf 0123456789; sleep 0.02; done) >"$TIER_GADGET" 2>/dev/null &
  writer=$!
  wait_line "$out" '^rx [1-9][0-9][0-9]' 10000 && ok gone.acm-stream ||
    fail gone.acm-stream "$(tail -n 1 "$out")"
  # The unload disconnects the gadget (cdc_acm hangs ttyACM0 up), then
  # waits for ttyGS0's last close: the writer stops once the loop has ended.
  rmmod g_serial &
  unload=$!
  t0=$(uptime_ms)
  wait_line "$out" '^gone' 3000
  kill "$writer" 2>/dev/null
  wait "$writer" 2>/dev/null
  wait "$unload" || echo "tier: rmmod g_serial failed"
  after_gone acm "$out" "$t0"
  modprobe g_serial
  wait_for_node "$TIER_GADGET" 10000
  if wait_line "$out" '^reopened' 35000; then
    exec 5<>"$TIER_GADGET"
    stty raw -echo <&5
    # All five bytes, however the tty hands them over (one read may be short).
    (timeout 20 head -c 5 <&5 >/tmp/gone-acm.ping 2>/dev/null) &
    reader=$!
    printf pong >&5
    wait_line "$out" '^sent ping' 25000
    wait "$reader" 2>/dev/null
    exec 5<&-
    got=$(od -An -tx1 /tmp/gone-acm.ping 2>/dev/null | tr -d ' \n')
    if grep -q '^got pong' "$out" && [ "$got" = 70696e670d ]; then ok gone.acm-back-both-ways; else
      fail gone.acm-back-both-ways "the gadget read '$got'; $(tail -n 1 "$out")"; fi
  else
    fail gone.acm-back-both-ways "not reopened: $(tail -n 1 "$out")"
  fi
else
  fail gone.acm-stream "did not open: $(cat "$out")"
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null

# ---- Bit rates from the driver ------------------------------------------------
# cdc_acm passes any rate to the device; ftdi_sio tops out at 3000000 and
# answers a higher one with another rate, which the library refuses.
wait_for_node "$TIER_ACM" 10000
for rate in 6000000 12000000; do
  got=$(tier_gone_loop rate "$TIER_ACM" 4 $rate 2>/dev/null)
  [ "$got" = "rate $rate" ] && ok "rate.acm-$rate" || fail "rate.acm-$rate" "$got"
done
got=$(tier_gone_loop rate "$TIER_FTDI" 3 3000000 2>/dev/null)
[ "$got" = "rate 3000000" ] && ok rate.ftdi-3000000 || fail rate.ftdi-3000000 "$got"
got=$(tier_gone_loop rate "$TIER_FTDI" 3 6000000 2>/dev/null)
case "$got" in
"rate 6000000" | "not open"*) fail rate.ftdi-6000000-refused "$got" ;;
"rate "*) ok rate.ftdi-6000000-refused ;;
*) fail rate.ftdi-6000000-refused "$got" ;;
esac
exit 0
