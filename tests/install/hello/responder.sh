#!/usr/bin/env bash
# A modem that answers "OK" to each "AT" line ending in a carriage return:
# the far end of the README example's pty in CI (run by socat EXEC).
while IFS= read -r -d $'\r' line; do
  line=${line//$'\n'/}
  if [ "${line^^}" = AT ]; then printf 'OK\r\n'; else printf 'ERROR\r\n'; fi
done
