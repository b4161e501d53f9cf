#!/usr/bin/python3
"""Host side of the real-driver tier: boots the guest in QEMU, serves its
sockets (the control channel, the UART's and the FTDI adapter's lines, QMP),
answers the guest's requests and prints the checks' results.

Usage: tier_host.py WORKDIR KERNEL INITRAMFS
Environment: TIER_TIMEOUT (seconds for the whole guest run, default 300),
TIER_ACCEL (kvm, tcg or auto: KVM where it is hardware-assisted, else TCG), TIER_VERBOSE=1 (copy the guest console to stderr).
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "qemu"))
from qemu_guest import Guest, Tier, virtio_channels  # noqa: E402

WORK, KERNEL, INITRD = sys.argv[1:4]
ACCEL = os.environ.get("TIER_ACCEL", "auto")
QEMU = os.environ.get("TIER_QEMU", "qemu-system-x86_64")


def path(name):
    return os.path.join(WORK, name)


def kvm_usable():
    # Hardware-assisted only: a paravirtual KVM (kvm_pvm) opens too, but
    # runs this guest far slower than TCG.
    if not any(os.path.isdir("/sys/module/" + m) for m in ("kvm_intel", "kvm_amd")):
        return False
    try:
        fd = os.open("/dev/kvm", os.O_RDWR)
    except OSError:
        return False
    os.close(fd)
    return True


def qemu_command(accel):
    return [
        QEMU, "-nodefaults", "-no-user-config", "-display", "none",
        "-machine", "pc", "-cpu", "max", "-m", "512", "-smp", "2",
        # Where KVM refuses, QEMU takes the next accelerator.
        *(["-accel", "kvm", "-accel", "tcg"] if accel == "kvm" else ["-accel", "tcg"]),
        "-kernel", KERNEL, "-initrd", INITRD, "-no-reboot",
        "-append", "console=hvc0 panic=-1 loglevel=4 8250.nr_uarts=4",
        # Console and control channel on virtio, so that only the test UART
        # writes UART registers.
        *virtio_channels(path),
        # The 16550A as the guest's ttyS1 (0x2f8, IRQ 3).
        "-chardev", "socket,id=uart,path=" + path("uart.sock") + ",server=on,wait=off",
        "-device", "isa-serial,chardev=uart,index=1",
        # The FTDI adapter as the guest's ttyUSB0.
        "-device", "qemu-xhci,id=xhci",
        "-chardev", "socket,id=ftdi,path=" + path("ftdi.sock") + ",server=on,wait=off",
        "-device", "usb-serial,bus=xhci.0,chardev=ftdi,id=ftdi",
        "-qmp", "unix:" + path("qmp.sock") + ",server=on,wait=off",
        "-trace", "enable=serial_write,file=" + path("trace.log"),
    ]


class Trace:
    """Counts DTR rises (MCR bit 0 going 0 to 1) from QEMU's trace of the
    UART's register writes, and keeps those writes in order (as "lcr=83",
    "dll=0c", runs of data bytes as "thr*N"); only the test UART is an 8250
    in the guest."""

    NAMES = ("thr", "ier", "fcr", "lcr", "mcr", "lsr", "msr", "scr")

    LINE = re.compile(r"serial_write.*?addr 0x([0-9a-f]+) val(?:ue)? 0x([0-9a-f]+)")

    def __init__(self, name):
        self.name = name
        self.pos = 0
        self.mcr = 0
        self.rises = 0
        self.falls = 0
        self.lcr = 0
        self.writes = []

    def _note(self, reg, value):
        if self.lcr & 0x80 and reg < 2:
            self.writes.append("%s=%02x" % (("dll", "dlm")[reg], value))
        elif reg == 0 and self.writes and self.writes[-1].startswith("thr*"):
            self.writes[-1] = "thr*%d" % (int(self.writes[-1][4:]) + 1)
        elif reg == 0:
            self.writes.append("thr*1")
        else:
            self.writes.append("%s=%02x" % (self.NAMES[reg], value))
        if reg == 3:
            self.lcr = value

    def _scan(self):
        try:
            with open(self.name) as f:
                f.seek(self.pos)
                data = f.read()
        except FileNotFoundError:
            return
        end = data.rfind("\n") + 1
        self.pos += len(data[:end].encode())
        for line in data[:end].splitlines():
            m = self.LINE.search(line)
            if not m:
                continue
            reg, value = int(m.group(1), 16) & 7, int(m.group(2), 16)
            self._note(reg, value)
            if reg != 4:
                continue
            if value & 1 and not self.mcr & 1:
                self.rises += 1
            if self.mcr & 1 and not value & 1:
                self.falls += 1
            self.mcr = value

    def take(self, what):
        self._scan()
        if what == "writes":
            writes, self.writes = self.writes, []
            return " ".join(writes)
        n = self.rises if what == "rises" else self.falls
        if what == "rises":
            self.rises = 0
        else:
            self.falls = 0
        return str(n)


def verbs(guest):
    """The real-driver tier's own requests: the UART's register writes, DTR counts
    and the FTDI's plug."""
    trace = Trace(path("trace.log"))
    qmp = guest.qmp

    def unplug(args):
        if args != ["ftdi"]:
            raise RuntimeError("unknown device " + " ".join(args))
        qmp.command("device_del", id="ftdi")
        if not qmp.wait_event("DEVICE_DELETED", "ftdi", 10):
            raise RuntimeError("no DEVICE_DELETED within 10 s")

    def plug(args):
        if args != ["ftdi"]:
            raise RuntimeError("unknown device " + " ".join(args))
        qmp.command("device_add", driver="usb-serial", bus="xhci.0", chardev="ftdi", id="ftdi")

    return {
        "uart_writes": lambda args: trace.take("writes"),
        "dtr_rises": lambda args: trace.take("rises"),
        "dtr_falls": lambda args: trace.take("falls"),
        "unplug": unplug,
        "plug": plug,
    }


def main():
    tier = Tier("realdrivers", WORK)
    accels = [ACCEL] if ACCEL in ("kvm", "tcg") else (["kvm", "tcg"] if kvm_usable() else ["tcg"])
    return tier.main(lambda accel: Guest(WORK, qemu_command(accel), ["uart", "ftdi"]),
                     accels, os.path.basename(KERNEL), verbs)


if __name__ == "__main__":
    sys.exit(main())
