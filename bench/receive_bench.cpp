// Receive throughput and CPU per MB: a peer process streams a checked
// pattern into the pty master as fast as the kernel takes it; the reader
// (this process) takes it through one of the paths and checks count and CRC.
#include "lib_port.h"
#include "measurements.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

// measureReceive opens a pty, forks the streaming peer, opens the library port if the path needs
// one, then reads the clocks and sends the go byte. The chosen receive function loops until total
// bytes have arrived, passing each delivery to Received::take, which keeps count and CRC. The
// clocks stop before verify compares both with the pattern, and figures are set only if they
// match. Closing the done pipe at the end releases the peer. The pyserial path leaves early,
// because a separate script does the reading and timing there.
constexpr size_t kBufferSize = 64 * 1024;
constexpr int kPortNumber = 3;

// One run's tally, filled by a receive function and read by verify and measureReceive. firstAt,
// lastAt and firstBytes are set only by receiveLibReader.
struct Received {
    uint64_t bytes = 0;
    uint32_t crc = 0;
    double maxPoll = 0; // largest count seen per poll (library paths)
    double firstAt = 0; // time of the first delivery
    double lastAt = 0;  // time of the last delivery
    uint64_t firstBytes = 0;
    // The spinning read() and the event-driven client count here too. receivePosix does not, which
    // is why measureReceive leaves the figure out for it.
    uint64_t emptyPolls = 0; // client polls that found nothing (client-polled path)
    uint64_t reads = 0;      // deliveries: reads, or GetBytes calls that took bytes

    // The CRC is carried from call to call, so deliveries must be passed in stream order, each
    // exactly once.
    void take(const uint8_t* p, size_t n) {
        crc = crc32Update(crc, p, n);
        bytes += n;
        ++reads;
    }
};

// The peer: waits for the start signal, writes total bytes, then stays until
// the reader is done (closing the master earlier would hang up the slave and
// flush what it still holds).
pid_t startStreamPeer(PtyPair& pty, Pipe& go, Pipe& done, uint64_t total) {
    pid_t pid = forkPeer([&] {
        // The child drops its own copies of the write ends. If it kept done.w, waitEof would never
        // see the end of file, since a writer would still be open in the child itself.
        go.w.reset();
        done.w.reset();
        if (!go.waitByte(60)) return;
        writePattern(pty.master.get(), total, kBufferSize);
        done.waitEof();
    });
    // With the parent's copy closed, the peer alone holds the master. If it dies, the slave hangs
    // up and the reader gets an error instead of waiting for more data.
    pty.master.reset();
    go.r.reset();
    done.r.reset();
    return pid;
}

// The readers call this only after a look that found nothing, so the deadline ends a stalled
// stream and costs no clock reads while data flows.
void checkDeadline(double deadline, const Received& got, uint64_t total) {
    if (nowSeconds() > deadline)
        throw Failure("stalled: " + std::to_string(got.bytes) + " of " + std::to_string(total) +
                      " bytes arrived");
}

void receivePosix(const std::string& path, uint64_t total, double deadline, Received& got) {
    Fd fd = openSlave(path);
    std::vector<uint8_t> buf(kBufferSize);
    while (got.bytes < total) {
        pollfd p{fd.get(), POLLIN, 0};
        // A timeout (0) and an interrupted or failed poll (-1) both lead to the deadline check.
        // The 1000 ms limit makes a silent stream come round to it about once a second.
        if (poll(&p, 1, 1000) <= 0) {
            checkDeadline(deadline, got, total);
            continue;
        }
        ssize_t n = read(fd.get(), buf.data(), buf.size());
        if (n <= 0) throw Failure("read on the slave failed");
        got.take(buf.data(), static_cast<size_t>(n));
    }
}

// The spinning reference: a non-blocking read() in a loop, as a client that
// never sleeps reads a port.
void receivePosixSpin(const std::string& path, uint64_t total, double deadline, Received& got) {
    Fd fd = openSlave(path);
    // Reads the current flags first, so that O_NONBLOCK is added without clearing the others.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    std::vector<uint8_t> buf(kBufferSize);
    while (got.bytes < total) {
        ssize_t n = read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EAGAIN) {
            // The mask is 1023, so the clock is read on every 1024th empty look (1024 & 0x3FF is
            // 0) and the spin stays tight in between.
            if ((++got.emptyPolls & 0x3FF) == 0) checkDeadline(deadline, got, total);
            continue;
        }
        if (n <= 0) throw Failure("read on the slave failed");
        got.take(buf.data(), static_cast<size_t>(n));
    }
}

// The event-driven client: sleeps in OsWaitReadable, then BufferSize and GetBytes.
void receiveLibEvent(ComPort* port, uint64_t total, double deadline, Received& got) {
    std::vector<uint8_t> buf(kBufferSize);
    while (got.bytes < total) {
        int32_t n = receiveWhenReady(port, buf.data(), static_cast<int32_t>(buf.size()), 1000);
        // Nothing received is an ordinary empty wait here, unlike in receiveLibPolled, where bytes
        // were already reported as queued.
        if (n <= 0) {
            ++got.emptyPolls;
            checkDeadline(deadline, got, total);
            continue;
        }
        got.take(buf.data(), static_cast<size_t>(n));
    }
}

void receiveLibPolled(ComPort* port, uint64_t total, double deadline, Received& got) {
    std::vector<uint8_t> buf(kBufferSize);
    while (got.bytes < total) {
        int32_t queued = ComPort_BufferSize(port);
        if (queued <= 0) {
            if ((++got.emptyPolls & 0x3FF) == 0) checkDeadline(deadline, got, total);
            continue;
        }
        // Records the queue before it is drained, so it can exceed one read: with 100,000 queued,
        // maxPoll notes 100,000, GetBytes asks for at most 65,536 and the rest waits for the next
        // turn.
        got.maxPoll = std::max(got.maxPoll, static_cast<double>(queued));
        int32_t n = ComPort_GetBytes(port, buf.data(), static_cast<int32_t>(buf.size()));
        if (n <= 0) throw Failure("GetBytes returned " + std::to_string(n) + " with bytes queued");
        got.take(buf.data(), static_cast<size_t>(n));
    }
}

// GetBytes never times out; the isolating child's time limit bounds a stall.
void receiveLibReader(ComPort* port, uint64_t total, Received& got) {
    std::vector<uint8_t> buf(kBufferSize);
    while (got.bytes < total) {
        int32_t n = ComPort_GetBytes(port, buf.data(), static_cast<int32_t>(buf.size()));
        // Stamped before take, so the checksum work on this delivery does not shift its arrival
        // time.
        double t = nowSeconds();
        if (n <= 0) throw Failure("GetBytes returned " + std::to_string(n));
        // Zero bytes so far marks the first delivery, so this test has to come before take adds to
        // the count.
        if (got.bytes == 0) {
            got.firstAt = t;
            got.firstBytes = static_cast<uint64_t>(n);
        }
        got.lastAt = t;
        got.maxPoll = std::max(got.maxPoll, static_cast<double>(n));
        got.take(buf.data(), static_cast<size_t>(n));
    }
}

void verify(const Received& got, uint64_t total) {
    uint32_t expected = pattern().crcOf(total);
    if (got.bytes != total || got.crc != expected)
        throw Failure("lost or corrupted data: " + std::to_string(got.bytes) +
                      " bytes, crc mismatch");
}

// The script opens the slave by its path and reports its own seconds and CPU time, as this
// process's clocks would not show the reader's cost. It must print "ready" before the stream is
// released, then one line with bytes, crc (in decimal), seconds and cpu, or an error word.
void measurePyserial(PtyPair& pty, Pipe& go, uint64_t total, double timeout, const Options& opt,
                     Reporter& r) {
    Spawned py = spawnProcess({opt.python, opt.benchDir + "/pyserial_peer.py", "recv",
                               pty.slavePath, std::to_string(total), std::to_string(timeout)});
    std::string line;
    if (!readLine(py.out.get(), line, 20) || line != "ready")
        throw Failure("pyserial did not start (" + line + ")");
    go.sendByte();
    if (!readLine(py.out.get(), line, timeout)) throw Failure("pyserial gave no result");
    waitpid(py.pid, nullptr, 0);
    auto w = parseWords(line);
    if (w.count("error")) throw Failure("pyserial: " + line);
    uint64_t bytes = std::stoull(w["bytes"]);
    uint32_t crc = static_cast<uint32_t>(std::stoul(w["crc"]));
    double seconds = std::stod(w["seconds"]);
    double cpu = std::stod(w["cpu"]);
    if (bytes != total || crc != pattern().crcOf(total))
        throw Failure("pyserial: lost or corrupted data");
    r.set("bytes", static_cast<double>(bytes));
    r.set("mbps", static_cast<double>(bytes) / 1e6 / seconds);
    r.set("cpu_ms_per_mb", cpu * 1000 / (static_cast<double>(bytes) / 1e6));
}

} // namespace

void measureReceive(RecvPath path, uint64_t total, double timeout, const Options& opt,
                    Reporter& r) {
    quietNotices();
    pattern(); // built before the clock starts
    PtyPair pty = openPty();
    Pipe go, done;
    // Forked before the library port is opened, so the peer inherits none of the port's
    // descriptors.
    pid_t peer = startStreamPeer(pty, go, done, total);
    double deadline = nowSeconds() + timeout;

    if (path == RecvPath::Pyserial) {
        measurePyserial(pty, go, total, timeout, opt, r);
        done.w.reset();
        reapPeer(peer);
        return;
    }

    // Stays null for the two plain read() paths. The switch below dereferences it only for library
    // paths.
    std::unique_ptr<LibPort> port;
    const bool library = path != RecvPath::Posix && path != RecvPath::PosixSpin;
    if (library) port = std::make_unique<LibPort>(kPortNumber, pty.slavePath);

    Received got;
    // Both clocks are read just before the go byte, so opening the library port and building the
    // pattern stay out of the figures.
    double cpu0 = cpuSeconds();
    double t0 = nowSeconds();
    go.sendByte();
    switch (path) {
    case RecvPath::Posix:
        receivePosix(pty.slavePath, total, deadline, got);
        break;
    case RecvPath::PosixSpin:
        receivePosixSpin(pty.slavePath, total, deadline, got);
        break;
    case RecvPath::LibEvent:
        receiveLibEvent(port->get(), total, deadline, got);
        break;
    case RecvPath::LibPolled:
        receiveLibPolled(port->get(), total, deadline, got);
        break;
    case RecvPath::LibReader:
        receiveLibReader(port->get(), total, got);
        break;
    // Already handled by the early return; listed so that the switch covers each enumerator.
    case RecvPath::Pyserial:
        break;
    }
    // Taken before verify, so computing the expected CRC is not measured. The CRC work inside take
    // is part of the time on each path.
    double t1 = nowSeconds();
    double cpu1 = cpuSeconds();
    verify(got, total);

    double mb = static_cast<double>(total) / 1e6;
    r.set("bytes", static_cast<double>(got.bytes));
    // For example, 100,000,000 bytes in 2 s give 100 / 2 = 50 MB/s, 0.3 s of CPU gives 3 ms per
    // MB, and 25,000 reads give 4,000 bytes per delivery. total must be above zero, since mb and
    // reads are divisors.
    r.set("mbps", mb / (t1 - t0));
    r.set("cpu_ms_per_mb", (cpu1 - cpu0) * 1000 / mb);
    r.set("bytes_per_delivery", static_cast<double>(got.bytes) / static_cast<double>(got.reads));
    if (library) r.set("max_poll", got.maxPoll);
    if (path != RecvPath::Posix)
        r.set("empty_polls_per_mb", static_cast<double>(got.emptyPolls) / mb);
    // The first delivery only marks the start of the interval, so its bytes are subtracted: 24,000
    // bytes in all, 4,000 of them at 1.0 s and the last at 3.0 s, give 20,000 / 2 = 10,000 bytes
    // per second. A single delivery spans no time and sets no rate.
    if (path == RecvPath::LibReader && got.lastAt > got.firstAt)
        r.set("rate_bps",
              static_cast<double>(got.bytes - got.firstBytes) / (got.lastAt - got.firstAt));

    // The port closes first, while the peer still holds the master, so the library does not meet a
    // hangup. Closing done.w then gives the peer its end of file.
    port.reset();
    done.w.reset();
    reapPeer(peer);
}

} // namespace bench
