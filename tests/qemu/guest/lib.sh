# Sourced by every check (busybox sh) in a tier's guest, as the start of
# /tier/lib.sh (the tier's own functions follow). The host answers each
# request on the control channel with one line, "ok [VALUE]" or "err REASON".
#
#   ok NAME               the check NAME passed
#   fail NAME REASON      the check NAME failed, and why
#   skip NAME REASON      the check NAME could not run here, and why
#   host_do VERB ARGS...  ask the host; prints VALUE, returns 1 on "err"
#     LINE_write HEX          the far end of serial line LINE sends these bytes
#     LINE_read N MS          up to N bytes the guest sent on LINE, waiting
#                             at most MS ms for all N; prints hex
#     LINE_drain              forget what the guest sent on LINE so far
#     LINE_hold, LINE_release the far end stops reading (the guest's bytes back
#                             up in the UART), and reads again
#     elapsed                 ms since the host started the guest
#     note TEXT               the host prints "# TEXT"
#     (and the tier's own requests)
#   wait_for_node PATH MS     wait until PATH exists (or is gone, with !PATH)
#   run_logged NAME CMD...    run CMD, output to /tmp/NAME.out; returns its status

host_do() {
  local reply
  echo "$*" >&${TIER_CTL_FD:-3}
  IFS= read -r reply <&${TIER_CTL_FD:-3} || return 1
  case "$reply" in
  ok) return 0 ;;
  "ok "*) echo "${reply#ok }" ;;
  *)
    echo "host: ${reply#err }" >&2
    return 1
    ;;
  esac
}

ok() { echo "ok $1"; host_do result ok "$1" >/dev/null; }
fail() {
  local name=$1
  shift
  echo "not ok $name: $*"
  host_do result fail "$name" "$*" >/dev/null
}
skip() {
  local name=$1
  shift
  echo "skip $name: $*"
  host_do result skip "$name" "$*" >/dev/null
}

# check NAME CMD...: ok when CMD succeeds, else fail with its last output line.
check() {
  local name=$1
  shift
  if "$@" >/tmp/check.out 2>&1; then
    ok "$name"
  else
    fail "$name" "$(tail -n 1 /tmp/check.out)"
  fi
}

wait_for_node() {
  local node=$1 ms=${2:-5000} waited=0
  while :; do
    case "$node" in
    !*) [ -e "${node#!}" ] || return 0 ;;
    *) [ -e "$node" ] && return 0 ;;
    esac
    [ $waited -ge "$ms" ] && return 1
    sleep 0.05
    waited=$((waited + 50))
  done
}

run_logged() {
  local name=$1
  shift
  "$@" >"/tmp/$name.out" 2>&1
}

# A program in the background, its stdin a fifo held open (so it never sees
# the end of its input), its output in /tmp/NAME.out:
#   bg_start NAME CMD...     start it
#   bg_keys NAME TEXT        type TEXT (printf escapes: '\001x' is Ctrl-A x)
#   bg_wait_output NAME TEXT MS   wait until its output holds TEXT
#   bg_wait NAME MS          wait for it to end; prints its exit status,
#                            returns 1 if it still runs after MS ms
#   bg_stop NAME             end it (if it still runs) and its fifo holder
bg_start() {
  local name=$1
  shift
  rm -f "/tmp/$name.in" "/tmp/$name.rc" "/tmp/$name.out" "/tmp/$name.pid"
  mkfifo "/tmp/$name.in"
  (
    "$@" <"/tmp/$name.in" >"/tmp/$name.out" 2>&1 &
    echo $! >"/tmp/$name.pid"
    wait $!
    echo $? >"/tmp/$name.rc"
  ) &
  sleep 100000 >"/tmp/$name.in" &
  echo $! >"/tmp/$name.holder"
}

bg_keys() { printf "$2" >"/tmp/$1.in"; }

bg_wait_output() {
  local waited=0
  until grep -qF -- "$2" "/tmp/$1.out" 2>/dev/null; do
    [ $waited -ge "$3" ] && return 1
    sleep 0.1
    waited=$((waited + 100))
  done
}

bg_wait() {
  local waited=0
  until [ -s "/tmp/$1.rc" ]; do
    [ $waited -ge "$2" ] && return 1
    sleep 0.1
    waited=$((waited + 100))
  done
  cat "/tmp/$1.rc"
}

bg_stop() {
  [ -s "/tmp/$1.rc" ] || kill "$(cat "/tmp/$1.pid" 2>/dev/null)" 2>/dev/null
  kill "$(cat "/tmp/$1.holder" 2>/dev/null)" 2>/dev/null
  bg_wait "$1" 5000 >/dev/null
}
