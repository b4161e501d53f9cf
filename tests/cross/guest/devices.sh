# Sourced by the guest's init: the loopback interface for the network
# tests' servers, and the PL011 as the device under test. The guest has no
# network card; a dummy interface with documentation addresses (TEST-NET-1,
# 2001:db8::/32) makes getaddrinfo's AI_ADDRCONFIG, which counts no
# loopback address, answer for 127.0.0.1 and ::1 as on a host with a network.
ip link set lo up
modprobe dummy numdummies=0 && ip link add tier0 type dummy &&
  ip addr add 192.0.2.1/24 dev tier0 && ip -6 addr add 2001:db8::1/64 dev tier0 &&
  ip link set tier0 up || echo "tier: no dummy interface: network tests may find no address"
export TIER_UART=/dev/ttyAMA0
echo "tier: $(uname -m), $(nproc) CPUs; $TIER_UART: $(cat /sys/class/tty/ttyAMA0/type 2>/dev/null), driver $(basename "$(readlink /sys/class/tty/ttyAMA0/device/driver)")"
