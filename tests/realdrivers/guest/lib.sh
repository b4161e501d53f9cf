# The real-driver tier's own part of /tier/lib.sh (after tests/qemu/guest/lib.sh):
#   host_do unplug ftdi | plug ftdi   device_del / device_add of the FTDI adapter
#   host_do uart_writes               the UART's register writes since last asked
#                                     ("lcr=83 dll=0c ... thr*N" for N data bytes)
#   host_do dtr_rises | dtr_falls     DTR rises (falls) of the UART since last asked
#   (lines: uart, ftdi)
#   port_reg ADDR             one I/O port byte as two hex digits (/dev/port)
#   uart_reg NAME             ttyS1's LCR, MCR, LSR, MSR, IER, SCR or DLL/DLM

port_reg() {
  dd if=/dev/port bs=1 skip=$(($1)) count=1 2>/dev/null | od -An -tx1 | tr -d ' \n'
}

TIER_UART_BASE=0x2f8
uart_reg() {
  local b=$TIER_UART_BASE lcr
  case "$1" in
  IER) port_reg $((b + 1)) ;;
  LCR) port_reg $((b + 3)) ;;
  MCR) port_reg $((b + 4)) ;;
  LSR) port_reg $((b + 5)) ;;
  MSR) port_reg $((b + 6)) ;;
  SCR) port_reg $((b + 7)) ;;
  DLL | DLM)
    # Reading the divisor sets DLAB for a moment; the port is left as found.
    lcr=$(port_reg $((b + 3)))
    printf "\\x$(printf %02x $((0x$lcr | 0x80)))" | dd of=/dev/port bs=1 seek=$((b + 3)) 2>/dev/null
    if [ "$1" = DLL ]; then port_reg $b; else port_reg $((b + 1)); fi
    printf "\\x$lcr" | dd of=/dev/port bs=1 seek=$((b + 3)) 2>/dev/null
    ;;
  esac
}
