# A USB serial device that goes while comport term has it open: the FTDI
# adapter unplugged by the host (device_del), the ACM port by unloading the
# gadget. Without --reconnect term exits 1 saying "device gone"; with it, it
# goes on when the device is back.
. /tier/lib.sh

# gone NAME DEVICE UNPLUG-CMD PLUG-CMD
gone() {
  local name=$1 dev=$2 unplug=$3 plug=$4 rc
  bg_start term comport term "$dev"
  if ! bg_wait_output term "open at" 10000; then
    fail "$name.gone-exits-1" "did not open: $(cat /tmp/term.out)"
    bg_stop term
    return
  fi
  $unplug >/dev/null || fail "$name.gone-exits-1" "could not unplug"
  if ! rc=$(bg_wait term 15000); then
    fail "$name.gone-exits-1" "still running 15 s after the unplug: $(tail -n 1 /tmp/term.out)"
  elif [ "$rc" != 1 ]; then
    fail "$name.gone-exits-1" "exit status $rc: $(tail -n 1 /tmp/term.out)"
  elif ! grep -q "device gone" /tmp/term.out; then
    fail "$name.gone-exits-1" "no 'device gone': $(tail -n 1 /tmp/term.out)"
  else
    ok "$name.gone-exits-1"
  fi
  bg_stop term
  $plug >/dev/null
  wait_for_node "$dev" 15000 || fail "$name.gone-exits-1" "$dev did not come back"

  bg_start term comport term "$dev" --reconnect
  if ! bg_wait_output term "open at" 10000; then
    fail "$name.reconnect" "did not open: $(cat /tmp/term.out)"
    bg_stop term
    return
  fi
  $unplug >/dev/null
  if ! bg_wait_output term "device gone" 15000; then
    fail "$name.reconnect" "no 'device gone' after the unplug: $(tail -n 1 /tmp/term.out)"
  elif [ -s /tmp/term.rc ]; then
    fail "$name.reconnect" "exited ($(cat /tmp/term.rc)) instead of waiting"
  else
    $plug >/dev/null
    if bg_wait_output term "reconnected" 20000; then
      ok "$name.reconnect"
    else
      fail "$name.reconnect" "not reconnected 20 s after the plug: $(tail -n 1 /tmp/term.out)"
    fi
  fi
  wait_for_node "$dev" 15000
  echo "$(cat /tmp/term.out)"
  bg_keys term '\001x'
  rc=$(bg_wait term 10000)
  [ "$rc" = 0 ] && ok "$name.reconnect-quit" || fail "$name.reconnect-quit" "Ctrl-A x after the reconnect: exit status '$rc'"
  bg_stop term
}

ftdi_unplug() { host_do unplug ftdi; }
ftdi_plug() { host_do plug ftdi; }
acm_unplug() { rmmod g_serial; }
acm_plug() { modprobe g_serial; }

gone ftdi "$TIER_FTDI" ftdi_unplug ftdi_plug
# After the reconnect the adapter carries data again.
host_do ftdi_drain >/dev/null
bg_start term comport term "$TIER_FTDI"
if bg_wait_output term "open at" 10000; then
  bg_keys term 'hi'
  got=$(host_do ftdi_read 2 5000)
  [ "$got" = 6869 ] && ok ftdi.data-after-replug || fail ftdi.data-after-replug "the far end read '$got'"
else
  fail ftdi.data-after-replug "did not open: $(cat /tmp/term.out)"
fi
bg_stop term

gone acm "$TIER_ACM" acm_unplug acm_plug
exit 0
