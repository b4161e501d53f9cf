#!/usr/bin/python3
"""Host side of the cross tier: boots Debian's ARCH kernel on QEMU's virt
machine under TCG, serves the control channel and the far end of the PL011
(uart.sock), and reads the PL011's register writes from QEMU's trace.

Usage: cross_host.py WORKDIR ARCH KERNEL INITRAMFS
Environment: TIER_TIMEOUT (s, whole guest run), TIER_SMP (vCPUs, default 2),
TIER_VERBOSE=1 (the guest's console to stderr).
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "qemu"))
from qemu_guest import Guest, Tier, virtio_channels  # noqa: E402

WORK, ARCH, KERNEL, INITRD = sys.argv[1:5]
SMP = os.environ.get("TIER_SMP", "2")

MACHINES = {
    "arm64": ("qemu-system-aarch64", ["-cpu", "cortex-a72"]),
    "armhf": ("qemu-system-arm", ["-cpu", "cortex-a15"]),
}


def path(name):
    return os.path.join(WORK, name)


def qemu_command():
    qemu, cpu = MACHINES[ARCH]
    return [
        qemu, "-nodefaults", "-no-user-config", "-display", "none",
        "-machine", "virt", *cpu, "-m", "2048", "-smp", SMP, "-accel", "tcg",
        "-kernel", KERNEL, "-initrd", INITRD, "-no-reboot",
        "-append", "console=hvc0 panic=-1 loglevel=4",
        # Console and control channel on virtio: the PL011 is free.
        *virtio_channels(path),
        # The PL011 (ttyAMA0) and its far end.
        "-chardev", "socket,id=uart,path=" + path("uart.sock") + ",server=on,wait=off",
        "-serial", "chardev:uart",
        "-qmp", "unix:" + path("qmp.sock") + ",server=on,wait=off",
        "-trace", "enable=pl011_write,file=" + path("trace.log"),
    ]


class Pl011Trace:
    """The last value the guest wrote to each PL011 register, from QEMU's
    trace of pl011_write."""

    LINE = re.compile(r"pl011_write.*?(?:addr|offset) 0x([0-9a-f]+) val(?:ue)? 0x([0-9a-f]+)")

    def __init__(self, name):
        self.name = name
        self.pos = 0
        self.regs = {}

    def last(self, offset):
        try:
            with open(self.name) as f:
                f.seek(self.pos)
                data = f.read()
        except FileNotFoundError:
            data = ""
        end = data.rfind("\n") + 1
        self.pos += len(data[:end].encode())
        for line in data[:end].splitlines():
            m = self.LINE.search(line)
            if m:
                self.regs[int(m.group(1), 16)] = int(m.group(2), 16)
        if offset not in self.regs:
            raise RuntimeError("no write to PL011 register 0x%x seen" % offset)
        return "%x" % self.regs[offset]


def verbs(guest):
    """pl011_reg OFFSET: the last value written there (hex), e.g. 2c for
    LCR_H, 24 for IBRD, 28 for FBRD, 30 for CR."""
    trace = Pl011Trace(path("trace.log"))
    return {"pl011_reg": lambda args: trace.last(int(args[0], 16))}


def main():
    tier = Tier(ARCH, WORK, quiet_ok=True)
    return tier.main(lambda accel: Guest(WORK, qemu_command(), ["uart"]), ["tcg"],
                     "%s %s" % (ARCH, os.path.basename(KERNEL)), verbs)


if __name__ == "__main__":
    sys.exit(main())
