# Sourced by the guest's init: the loopback interface for the network
# tests' servers, and the PL011 as the device under test.
ip link set lo up
export TIER_UART=/dev/ttyAMA0
echo "tier: $(uname -m), $(nproc) CPUs; $TIER_UART: $(cat /sys/class/tty/ttyAMA0/type 2>/dev/null), driver $(basename "$(readlink /sys/class/tty/ttyAMA0/device/driver)")"
