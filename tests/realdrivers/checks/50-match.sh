# comport term --match on real drivers: a VID:PID rule finds the FTDI
# adapter's node, a driver rule the CDC-ACM port; a profile's rule is what
# comport list names; and with --reconnect a rule that finds nothing waits
# for the device to be plugged in (device_add of the FTDI adapter, loading
# g_serial) and opens it.
. /tier/lib.sh

# Keys for the terminal in the background. The FIFO is opened for reading and
# writing, which never blocks, so a terminal that has already ended cannot
# hang the check.
keys() { printf "$2" 1<>"/tmp/$1.in"; }

# opens NAME EXPECTED-NODE TERM-ARGS...: term opens EXPECTED-NODE, then Ctrl-A x.
opens() {
  local name=$1 node=$2 rc
  shift 2
  bg_start term comport term "$@"
  if ! bg_wait_output term "open at" 10000; then
    fail "$name" "did not open: $(cat /tmp/term.out)"
  elif ! grep -qF "$node open at" /tmp/term.out; then
    fail "$name" "opened another device: $(grep 'open at' /tmp/term.out)"
  else
    ok "$name"
  fi
  keys term '\001x'
  rc=$(bg_wait term 10000)
  [ "$rc" = 0 ] || fail "$name.quit" "Ctrl-A x: exit status '$rc'"
  bg_stop term
}

# The FTDI adapter by VID:PID, and the bytes typed reach its far end.
host_do ftdi_drain >/dev/null
bg_start term comport term --match 0403:6001
if bg_wait_output term "$TIER_FTDI open at" 10000; then
  keys term 'id'
  got=$(host_do ftdi_read 2 5000)
  [ "$got" = 6964 ] && ok match.vid-pid-ftdi || fail match.vid-pid-ftdi "the far end read '$got'"
else
  fail match.vid-pid-ftdi "did not open $TIER_FTDI: $(cat /tmp/term.out)"
fi
keys term '\001x'
bg_wait term 10000 >/dev/null
bg_stop term

opens match.driver-cdc-acm "$TIER_ACM" --match driver:cdc_acm
opens match.driver-and-id "$TIER_FTDI" --match driver:ftdi_sio,0403:6001

# A rule nothing meets, without --reconnect: one line, exit status 1.
out=$(comport term --match 1234:5678 2>&1)
rc=$?
[ "$rc" = 1 ] && [ "$out" = "comport: no device matches 1234:5678" ] &&
  ok match.none-exits-1 || fail match.none-exits-1 "exit status $rc: $out"

# A profile with the rule: comport list names it on the adapter's line, and
# term @ftdi opens the adapter.
mkdir -p "$HOME/.config/comport"
printf '[ftdi]\nmatch = 0403:6001\n[acm]\nmatch = driver:cdc_acm\n' >"$HOME/.config/comport/config"
line=$(comport list 2>&1 | grep "^$TIER_FTDI ")
case "$line" in
*"  profile ftdi") ok match.list-profile ;;
*) fail match.list-profile "list says '$line'" ;;
esac
opens match.profile "$TIER_FTDI" @ftdi

# late NAME NODE UNPLUG PLUG RULE: started while the device is away, term
# waits; plugged in, the device is opened.
late() {
  local name=$1 node=$2 unplug=$3 plug=$4 rule=$5 rc
  $unplug >/dev/null || {
    fail "$name" "could not unplug"
    return
  }
  wait_for_node "!$node" 15000 || fail "$name" "$node did not go"
  bg_start term comport term --match "$rule" --reconnect
  if ! bg_wait_output term "no device matches $rule yet: waiting for one" 10000; then
    fail "$name" "is not waiting: $(cat /tmp/term.out)"
  elif [ -s /tmp/term.rc ]; then
    fail "$name" "exited ($(cat /tmp/term.rc)) instead of waiting"
  fi
  $plug >/dev/null
  if [ -s /tmp/term.rc ]; then
    : # said above
  elif bg_wait_output term "$node open at" 20000; then
    ok "$name"
  else
    fail "$name" "not open 20 s after the plug: $(tail -n 1 /tmp/term.out)"
  fi
  wait_for_node "$node" 15000
  if [ ! -s /tmp/term.rc ]; then
    keys term '\001x'
    rc=$(bg_wait term 10000)
    [ "$rc" = 0 ] || fail "$name.quit" "Ctrl-A x: exit status '$rc'"
  fi
  bg_stop term
}

ftdi_unplug() { host_do unplug ftdi; }
ftdi_plug() { host_do plug ftdi; }
acm_unplug() { rmmod g_serial; }
acm_plug() { modprobe g_serial; }

late match.ftdi-plugged-later "$TIER_FTDI" ftdi_unplug ftdi_plug 0403:6001
# The adapter that came is the one that carries data.
host_do ftdi_drain >/dev/null
bg_start term comport term --match 0403:6001
if bg_wait_output term "open at" 10000; then
  keys term 'ok'
  got=$(host_do ftdi_read 2 5000)
  [ "$got" = 6f6b ] && ok match.data-after-plug || fail match.data-after-plug "the far end read '$got'"
else
  fail match.data-after-plug "did not open: $(cat /tmp/term.out)"
fi
bg_stop term

late match.acm-loaded-later "$TIER_ACM" acm_unplug acm_plug driver:cdc_acm
# The wait ends with Ctrl-A x as well.
bg_start term comport term --match 1234:5678 --reconnect
if bg_wait_output term "waiting for one" 10000; then
  keys term '\001x'
  rc=$(bg_wait term 5000)
  [ "$rc" = 0 ] && ok match.wait-quits || fail match.wait-quits "Ctrl-A x during the wait: exit status '$rc'"
else
  fail match.wait-quits "is not waiting: $(cat /tmp/term.out)"
fi
bg_stop term
rm -f "$HOME/.config/comport/config"
exit 0
