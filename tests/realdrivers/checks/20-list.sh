# comport list on real sysfs: each device's driver and, for USB, VID:PID,
# serial, manufacturer and product as the guest's sysfs holds them.
. /tier/lib.sh

# The USB device folder above a tty's device (the one with idVendor).
usb_dir() {
  local d
  d=$(readlink -f "/sys/class/tty/$1/device" 2>/dev/null)
  while [ -n "$d" ] && [ "$d" != /sys ] && [ ! -f "$d/idVendor" ]; do d=${d%/*}; done
  [ -f "$d/idVendor" ] && echo "$d"
}

# FIELD of DEVICE's object in `comport list --json`: the string, or null.
json_field() {
  awk -v dev="\"device\": \"$1\"" -v field="\"$2\": " '{
    n = split($0, objs, /\}, \{/)
    for (i = 1; i <= n; i++) {
      if (index(objs[i], dev) == 0) continue
      s = substr(objs[i], index(objs[i], field) + length(field))
      if (substr(s, 1, 4) == "null") { print "null"; exit }
      s = substr(s, 2)
      print substr(s, 1, index(s, "\"") - 1)
      exit
    }
  }' /tmp/list.json
}

comport list --json >/tmp/list.json 2>&1 || fail list.json "exit status $?: $(cat /tmp/list.json)"
comport list >/tmp/list.txt 2>&1 || fail list.text "exit status $?: $(cat /tmp/list.txt)"

for dev in "$TIER_UART" "$TIER_FTDI" "$TIER_ACM"; do
  t=${dev#/dev/}
  name=list.$t
  want_driver=$(basename "$(readlink "/sys/class/tty/$t/device/driver")")
  got_driver=$(json_field "$dev" driver)
  if [ -z "$got_driver" ]; then
    fail "$name" "$dev is not among the devices: $(cat /tmp/list.json)"
    continue
  fi
  bad=
  [ "$got_driver" = "$want_driver" ] || bad="$bad driver '$got_driver' not '$want_driver';"
  u=$(usb_dir "$t")
  for pair in vid:idVendor pid:idProduct serial:serial manufacturer:manufacturer product:product; do
    field=${pair%%:*}
    file=${pair#*:}
    want=null
    [ -n "$u" ] && [ -f "$u/$file" ] && want=$(cat "$u/$file")
    got=$(json_field "$dev" "$field")
    [ "$got" = "$want" ] || bad="$bad $field '$got' not '$want';"
  done
  # The text form names the same driver and, for USB, VID:PID.
  line=$(grep "^$dev " /tmp/list.txt)
  case "$line" in *"driver $want_driver"*) ;; *) bad="$bad text line '$line' lacks the driver;" ;; esac
  if [ -n "$u" ]; then
    case "$line" in *"$(cat "$u/idVendor"):$(cat "$u/idProduct")"*) ;; *) bad="$bad text line '$line' lacks VID:PID;" ;; esac
  fi
  [ -z "$bad" ] && ok "$name" || fail "$name" "${bad%;}"
done

# What QEMU's adapter and the gadget are known to be.
[ "$(json_field "$TIER_FTDI" vid):$(json_field "$TIER_FTDI" pid)" = 0403:6001 ] &&
  ok list.ftdi-0403-6001 || fail list.ftdi-0403-6001 "$(grep ttyUSB0 /tmp/list.txt)"
[ "$(json_field "$TIER_ACM" driver)" = cdc_acm ] && [ "$(json_field "$TIER_ACM" product)" = "Gadget Serial v2.4" ] &&
  ok list.acm-gadget || fail list.acm-gadget "$(grep ttyACM0 /tmp/list.txt)"
exit 0
