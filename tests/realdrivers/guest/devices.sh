# Sourced by the guest's init: the devices under test, the FTDI adapter on
# xHCI and the gadget's serial function seen through dummy_hcd by cdc_acm.
for m in xhci_pci usbserial ftdi_sio dummy_hcd g_serial cdc_acm; do
  modprobe "$m" || echo "tier: modprobe $m failed"
done
export TIER_UART=/dev/ttyS1 TIER_FTDI=/dev/ttyUSB0 TIER_ACM=/dev/ttyACM0 TIER_GADGET=/dev/ttyGS0
for node in "$TIER_FTDI" "$TIER_ACM" "$TIER_GADGET"; do
  wait_for_node "$node" 10000 || echo "tier: $node did not appear"
done
echo "tier: devices: $(ls /dev | grep -E '^tty(S[0-9]|USB|ACM|GS)' | tr '\n' ' ')"
export COMPORT_TEST_TTY="$TIER_UART"
