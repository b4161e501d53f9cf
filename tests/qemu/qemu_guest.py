"""The host's side of a QEMU guest tier (tests/realdrivers, tests/cross):
starts QEMU, connects to its sockets, answers the guest's requests on the
control channel, counts the checks' results and ends QEMU on every way out.

A tier gives its QEMU command, the serial lines it serves and the requests
of its own (Tier.main); the guest's side is tests/qemu/guest/.
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time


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


def virtio_channels(path):
    """QEMU's arguments for the guest's console (to console.log) and the
    control channel (ctl.sock, the guest's tier.ctl) on virtio, which leaves
    every serial port of the machine to the checks."""
    return [
        "-device", "virtio-serial-pci,id=vser",
        "-chardev", "file,id=con,path=" + path("console.log"),
        "-device", "virtconsole,chardev=con",
        "-chardev", "socket,id=ctl,path=" + path("ctl.sock") + ",server=on,wait=off",
        "-device", "virtserialport,chardev=ctl,name=tier.ctl",
    ]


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


def follow_console(name, stop):
    pos = 0
    while not stop.is_set():
        try:
            with open(name, "rb") as f:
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
    """One QEMU run and the host's ends of its sockets: ctl.sock (the
    control channel), qmp.sock and one LINE.sock for each serial line."""

    def __init__(self, work, command, lines):
        self.work = work
        for name in ["ctl.sock", "qmp.sock", "console.log", "trace.log"] + [n + ".sock" for n in lines]:
            try:
                os.unlink(self.path(name))
            except FileNotFoundError:
                pass
        self.log = open(self.path("qemu.log"), "w")
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=die_with_parent)
        with open(self.path("qemu.pid"), "w") as f:
            f.write(str(self.qemu.pid))
        sock_deadline = time.monotonic() + 20
        self.ctl = connect(self.path("ctl.sock"), sock_deadline)
        self.lines = {n: Line(connect(self.path(n + ".sock"), sock_deadline)) for n in lines}
        self.qmp = Qmp(connect(self.path("qmp.sock"), sock_deadline))
        kvm = self.qmp.command("query-kvm")
        self.accel = "kvm" if kvm and kvm.get("enabled") else "tcg"
        self.ctl_in = self.ctl.makefile("rb")

    def path(self, name):
        return os.path.join(self.work, name)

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


class Tier:
    """Counts and prints the results the guest reports. With quiet_ok, a
    passed check is counted but not printed (a run of hundreds of cases)."""

    BOOT_WAIT = 30  # seconds a KVM guest gets to boot before TCG is tried

    def __init__(self, name, work, quiet_ok=False):
        self.name = name
        self.work = work
        self.quiet_ok = quiet_ok
        self.passed = self.failed = self.skipped = 0
        self.done = False
        self.timeout = float(os.environ.get("TIER_TIMEOUT", "300"))
        self.verbose = os.environ.get("TIER_VERBOSE") == "1"

    def path(self, name):
        return os.path.join(self.work, name)

    def report(self, kind, name, reason=""):
        if kind == "ok":
            self.passed += 1
            if not self.quiet_ok:
                print("ok " + name, flush=True)
        elif kind == "skip":
            self.skipped += 1
            print("skip %s: %s" % (name, reason), flush=True)
        else:
            self.failed += 1
            print("not ok %s: %s" % (name, reason or "failed"), flush=True)

    def summary(self):
        line = "%s: %d passed, %d failed" % (self.name, self.passed, self.failed)
        if self.skipped:
            line += ", %d skipped" % self.skipped
        print(line, flush=True)

    def boot(self, start_guest, accels, label, start, deadline):
        """Starts the guest (start_guest(accel) -> Guest) and waits for its
        first word; a KVM that boots nothing in BOOT_WAIT seconds gives way
        to TCG."""
        for accel in accels:
            guest = start_guest(accel)
            wait = min(self.BOOT_WAIT if accel != accels[-1] else deadline - time.monotonic(),
                       deadline - time.monotonic())
            raw = guest.request(wait)
            if raw and raw.split()[0] == b"hello":
                print("# guest: %s under %s, booted in %.1f s"
                      % (label, guest.accel, time.monotonic() - start), flush=True)
                guest.answer("ok")
                return guest
            guest.end(False)
            if accel != accels[-1]:
                print("# %s booted nothing in %d s: trying %s" % (accel, self.BOOT_WAIT, accels[-1]), flush=True)
                continue
            why = "the guest ended before it started its checks" if raw == b"" else \
                "the guest did not boot within %ds" % self.timeout
            self.report("fail", "tier", why)
        return None

    def serve(self, guest, verbs, start, deadline):
        """Answers the guest until it says done: results, notes (printed),
        its lines' LINE_write/LINE_read/LINE_drain/LINE_hold/LINE_release, elapsed, and the tier's own verbs
        (verbs[VERB](args) -> the answer's value; an exception answers err)."""
        answer = guest.answer
        while True:
            raw = guest.request(deadline - time.monotonic())
            if raw is None:
                self.report("fail", "tier", "the guest run took more than %ds" % self.timeout)
                return
            if not raw:
                self.report("fail", "tier", "the guest ended before its checks did")
                return
            text = raw.decode(errors="replace").strip()
            verb, _, rest = text.partition(" ")
            args = rest.split()
            line, _, op = verb.rpartition("_")
            try:
                if verb == "":
                    continue
                elif verb == "result":
                    kind, _, more = rest.partition(" ")
                    name, _, reason = more.partition(" ")
                    self.report(kind, name, reason)
                    answer("ok")
                elif verb == "note":
                    print("# " + rest, flush=True)
                    answer("ok")
                elif verb == "done":
                    answer("ok")
                    self.done = True
                    return
                elif line in guest.lines and op == "write":
                    answer("ok " + guest.lines[line].write("".join(args)))
                elif line in guest.lines and op == "read":
                    answer("ok " + guest.lines[line].read(args[0], args[1] if len(args) > 1 else 1000))
                elif line in guest.lines and op == "drain":
                    answer("ok " + guest.lines[line].drain())
                elif line in guest.lines and op in ("hold", "release"):
                    answer("ok " + guest.lines[line].hold(op == "hold"))
                elif verb == "elapsed":
                    answer("ok %d" % int((time.monotonic() - start) * 1000))
                elif verb in verbs:
                    value = verbs[verb](args)
                    answer("ok" if value in (None, "") else "ok " + value)
                else:
                    answer("err unknown request: " + text)
            except Exception as e:  # an answer for every request
                answer("err %s" % e)

    def main(self, start_guest, accels, label, verbs_of):
        """The whole run: boot, serve (verbs_of(guest) -> the tier's verbs),
        the summary, and the console's tail on a failure; the exit status."""
        start = time.monotonic()
        deadline = start + self.timeout
        stop = threading.Event()
        if self.verbose:
            threading.Thread(target=follow_console, args=(self.path("console.log"), stop),
                             daemon=True).start()
        guest = None
        try:
            guest = self.boot(start_guest, accels, label, start, deadline)
            if guest:
                self.serve(guest, verbs_of(guest), start, deadline)
        except Exception as e:
            self.report("fail", "tier", "host side: %s" % e)
        finally:
            if guest:
                guest.end(self.done)
            stop.set()
        if self.passed + self.failed + self.skipped == 0:
            self.report("fail", "tier", "no checks ran")
        if self.failed:
            self.print_logs()
        print("# whole guest run %.1f s" % (time.monotonic() - start), flush=True)
        self.summary()
        return 1 if self.failed else 0

    def print_logs(self):
        try:
            with open(self.path("qemu.log")) as f:
                q = f.read().strip()
        except OSError:
            q = ""
        if q:
            print("# qemu: " + q.replace("\n", "\n# qemu: "), flush=True)
        try:
            with open(self.path("console.log"), errors="replace") as f:
                tail = f.read().splitlines()[-40:]
        except OSError:
            tail = []
        for line in tail:
            print("# console: " + line, flush=True)
        print("# guest console: " + self.path("console.log"), flush=True)
