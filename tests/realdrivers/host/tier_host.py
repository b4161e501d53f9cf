#!/usr/bin/python3
"""Host side of the real-driver tier: boots the guest in QEMU, serves its
sockets (the control channel, the UART's and the FTDI adapter's lines, QMP),
answers the guest's requests and prints the checks' results.

Usage: tier_host.py WORKDIR KERNEL INITRAMFS
Environment: TIER_TIMEOUT (seconds for the whole guest run, default 300),
TIER_ACCEL (kvm, tcg or auto: KVM where it is hardware-assisted, else TCG), TIER_VERBOSE=1 (copy the guest console to stderr).
"""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

WORK, KERNEL, INITRD = sys.argv[1:4]
TIMEOUT = float(os.environ.get("TIER_TIMEOUT", "300"))
ACCEL = os.environ.get("TIER_ACCEL", "auto")
VERBOSE = os.environ.get("TIER_VERBOSE") == "1"
QEMU = os.environ.get("TIER_QEMU", "qemu-system-x86_64")
BOOT_WAIT = 30  # seconds a KVM guest gets to boot before TCG is tried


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
        "-device", "virtio-serial-pci,id=vser",
        "-chardev", "file,id=con,path=" + path("console.log"),
        "-device", "virtconsole,chardev=con",
        "-chardev", "socket,id=ctl,path=" + path("ctl.sock") + ",server=on,wait=off",
        "-device", "virtserialport,chardev=ctl,name=tier.ctl",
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


def die_with_parent():
    """QEMU gets SIGKILL when this process ends, however it ends."""
    import ctypes
    import signal
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def connect(sock_path, deadline):
    while True:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(sock_path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Line:
    """One of the guest's serial lines as the far end sees it: bytes the
    guest sent are kept until a read takes them."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.cond = threading.Condition()
        self.reading = threading.Event()  # cleared: the far end stops reading
        self.reading.set()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            self.reading.wait()
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            if not data:
                return
            with self.cond:
                self.buf += data
                self.cond.notify_all()

    def write(self, hexdata):
        self.sock.sendall(bytes.fromhex(hexdata))
        return ""

    def read(self, n, timeout_ms):
        end = time.monotonic() + int(timeout_ms) / 1000.0
        n = int(n)
        with self.cond:
            while len(self.buf) < n:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            out = bytes(self.buf[:n])
            del self.buf[:n]
        return out.hex()

    def drain(self):
        with self.cond:
            self.buf.clear()
        return ""

    def hold(self, on):
        """A far end that stops reading: once the socket is full, QEMU's
        UART keeps the guest's bytes in its FIFO until reading resumes."""
        if on:
            self.reading.clear()
        else:
            self.reading.set()
        return ""


class Qmp:
    def __init__(self, sock):
        self.sock = sock
        self.file = sock.makefile("r")
        self.events = []
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        line = self.file.readline()
        if not line:
            raise RuntimeError("QMP closed")
        return json.loads(line)

    def command(self, name, **args):
        msg = {"execute": name}
        if args:
            msg["arguments"] = args
        self.sock.sendall((json.dumps(msg) + "\n").encode())
        while True:
            reply = self._read()
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise RuntimeError(reply["error"].get("desc", "QMP error"))
            return reply.get("return")

    def wait_event(self, name, device, timeout):
        end = time.monotonic() + timeout
        self.sock.settimeout(timeout)
        try:
            while True:
                for i, e in enumerate(self.events):
                    if e["event"] == name and e.get("data", {}).get("device") == device:
                        del self.events[i]
                        return True
                if time.monotonic() > end:
                    return False
                self.events.append(self._read())
        except (socket.timeout, ValueError):
            return False
        finally:
            self.sock.settimeout(None)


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


class Tier:
    def __init__(self):
        self.passed = self.failed = self.skipped = 0
        self.done = False

    def report(self, kind, name, reason=""):
        if kind == "ok":
            self.passed += 1
            print("ok " + name, flush=True)
        elif kind == "skip":
            self.skipped += 1
            print("skip %s: %s" % (name, reason), flush=True)
        else:
            self.failed += 1
            print("not ok %s: %s" % (name, reason or "failed"), flush=True)

    def summary(self):
        line = "realdrivers: %d passed, %d failed" % (self.passed, self.failed)
        if self.skipped:
            line += ", %d skipped" % self.skipped
        print(line, flush=True)


def follow_console(stop):
    pos = 0
    while not stop.is_set():
        try:
            with open(path("console.log"), "rb") as f:
                f.seek(pos)
                data = f.read()
        except FileNotFoundError:
            data = b""
        if data:
            pos += len(data)
            sys.stderr.write(data.decode(errors="replace"))
            sys.stderr.flush()
        stop.wait(0.2)


class Guest:
    """One QEMU run and the host's ends of its sockets."""

    def __init__(self, accel):
        for name in ("ctl.sock", "uart.sock", "ftdi.sock", "qmp.sock", "console.log", "trace.log"):
            try:
                os.unlink(path(name))
            except FileNotFoundError:
                pass
        self.log = open(path("qemu.log"), "w")
        self.qemu = subprocess.Popen(qemu_command(accel), stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=die_with_parent)
        with open(path("qemu.pid"), "w") as f:
            f.write(str(self.qemu.pid))
        sock_deadline = time.monotonic() + 20
        self.ctl = connect(path("ctl.sock"), sock_deadline)
        self.lines = {
            "uart": Line(connect(path("uart.sock"), sock_deadline)),
            "ftdi": Line(connect(path("ftdi.sock"), sock_deadline)),
        }
        self.qmp = Qmp(connect(path("qmp.sock"), sock_deadline))
        kvm = self.qmp.command("query-kvm")
        self.accel = "kvm" if kvm and kvm.get("enabled") else "tcg"
        self.trace = Trace(path("trace.log"))
        self.ctl_in = self.ctl.makefile("rb")

    def request(self, timeout):
        """The guest's next request, None on a time-out, b"" when it ended."""
        self.ctl.settimeout(max(timeout, 0.01))
        try:
            return self.ctl_in.readline()
        except (socket.timeout, TimeoutError):
            return None

    def answer(self, text):
        self.ctl.sendall((text + "\n").encode())

    def end(self, wait):
        if wait:
            try:
                self.qemu.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if self.qemu.poll() is None:
            self.qemu.kill()
            self.qemu.wait()
        self.log.close()


def boot(tier, start, deadline):
    """Starts the guest and waits for its first word; a KVM that boots
    nothing in BOOT_WAIT seconds gives way to TCG."""
    accels = [ACCEL] if ACCEL in ("kvm", "tcg") else (["kvm", "tcg"] if kvm_usable() else ["tcg"])
    for accel in accels:
        guest = Guest(accel)
        wait = min(BOOT_WAIT if accel != accels[-1] else deadline - time.monotonic(),
                   deadline - time.monotonic())
        raw = guest.request(wait)
        if raw and raw.split()[0] == b"hello":
            print("# guest: %s under %s, booted in %.1f s"
                  % (os.path.basename(KERNEL), guest.accel, time.monotonic() - start), flush=True)
            guest.answer("ok")
            return guest
        guest.end(False)
        if accel != accels[-1]:
            print("# %s booted nothing in %d s: trying %s" % (accel, BOOT_WAIT, accels[-1]), flush=True)
            start = time.monotonic()
            continue
        why = "the guest ended before it started its checks" if raw == b"" else \
            "the guest did not boot within %ds" % TIMEOUT
        tier.report("fail", "tier", why)
    return None


def serve(tier, guest, start, deadline):
    lines, qmp, trace, answer = guest.lines, guest.qmp, guest.trace, guest.answer
    while True:
        raw = guest.request(deadline - time.monotonic())
        if raw is None:
            tier.report("fail", "tier", "the guest run took more than %ds" % TIMEOUT)
            return
        if not raw:
            tier.report("fail", "tier", "the guest ended before its checks did")
            return
        text = raw.decode(errors="replace").strip()
        verb, _, rest = text.partition(" ")
        args = rest.split()
        try:
            if verb == "":
                continue
            elif verb == "result":
                kind, _, more = rest.partition(" ")
                name, _, reason = more.partition(" ")
                tier.report(kind, name, reason)
                answer("ok")
            elif verb == "done":
                answer("ok")
                tier.done = True
                return
            elif verb in ("uart_write", "ftdi_write"):
                answer("ok " + lines[verb[:4]].write("".join(args)))
            elif verb in ("uart_read", "ftdi_read"):
                answer("ok " + lines[verb[:4]].read(args[0], args[1] if len(args) > 1 else 1000))
            elif verb in ("uart_drain", "ftdi_drain"):
                answer("ok " + lines[verb[:4]].drain())
            elif verb in ("uart_hold", "uart_release", "ftdi_hold", "ftdi_release"):
                answer("ok " + lines[verb[:4]].hold(verb.endswith("hold")))
            elif verb == "uart_writes":
                answer("ok " + trace.take("writes"))
            elif verb == "dtr_rises":
                answer("ok " + trace.take("rises"))
            elif verb == "dtr_falls":
                answer("ok " + trace.take("falls"))
            elif verb == "unplug" and args == ["ftdi"]:
                qmp.command("device_del", id="ftdi")
                if qmp.wait_event("DEVICE_DELETED", "ftdi", 10):
                    answer("ok")
                else:
                    answer("err no DEVICE_DELETED within 10 s")
            elif verb == "plug" and args == ["ftdi"]:
                qmp.command("device_add", driver="usb-serial", bus="xhci.0",
                            chardev="ftdi", id="ftdi")
                answer("ok")
            elif verb == "elapsed":
                answer("ok %d" % int((time.monotonic() - start) * 1000))
            else:
                answer("err unknown request: " + text)
        except Exception as e:  # an answer for every request
            answer("err %s" % e)


def main():
    tier = Tier()
    start = time.monotonic()
    deadline = start + TIMEOUT
    stop = threading.Event()
    if VERBOSE:
        threading.Thread(target=follow_console, args=(stop,), daemon=True).start()
    guest = None
    try:
        guest = boot(tier, start, deadline)
        if guest:
            serve(tier, guest, start, deadline)
    except Exception as e:
        tier.report("fail", "tier", "host side: %s" % e)
    finally:
        if guest:
            guest.end(tier.done)
        stop.set()
    if tier.passed + tier.failed + tier.skipped == 0:
        tier.report("fail", "tier", "no checks ran")
    if tier.failed:
        try:
            with open(path("qemu.log")) as f:
                q = f.read().strip()
        except OSError:
            q = ""
        if q:
            print("# qemu: " + q.replace("\n", "\n# qemu: "), flush=True)
        try:
            with open(path("console.log"), errors="replace") as f:
                tail = f.read().splitlines()[-40:]
        except OSError:
            tail = []
        for line in tail:
            print("# console: " + line, flush=True)
        print("# guest console: " + path("console.log"), flush=True)
    print("# whole guest run %.1f s" % (time.monotonic() - start), flush=True)
    tier.summary()
    return 1 if tier.failed else 0


if __name__ == "__main__":
    sys.exit(main())
