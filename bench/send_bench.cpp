// Send throughput: the client writes to the pty slave through one of the
// paths; a peer process drains the master, checks count and CRC, and reports
// when the last byte has arrived. The time runs from the first send to that
// report.
#include "lib_port.h"
#include "measurements.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace bench {

namespace {

constexpr int kPortNumber = 3;

// Crosses the pipe as raw bytes, which works because both ends are the same program after a fork
// and share its layout.
struct DrainResult {
    uint64_t bytes;
    uint32_t crc;
};

// Each side drops the pipe ends it does not use. The peer must close its copy of done.w, or its
// own waitEof would never see the end; the parent closes result.w so that a peer that dies gives
// end of file instead of a full wait.
pid_t startDrainPeer(PtyPair& pty, Pipe& result, Pipe& done, uint64_t total) {
    pid_t pid = forkPeer([&] {
        result.r.reset();
        done.w.reset();
        std::vector<uint8_t> buf(64 * 1024);
        DrainResult got{0, 0};
        while (got.bytes < total) {
            ssize_t n = read(pty.master.get(), buf.data(), buf.size());
            // An early end or error leaves the count short, and measureSend turns that into a
            // Failure.
            if (n <= 0) break;
            got.crc = crc32Update(got.crc, buf.data(), static_cast<size_t>(n));
            got.bytes += static_cast<uint64_t>(n);
        }
        writeAll(result.w.get(), &got, sizeof got);
        // Keeps the master open until the parent closes done.w, so the slave is not hung up while
        // the client is still closing its port.
        done.waitEof();
    });
    pty.master.reset();
    result.w.reset();
    done.r.reset();
    return pid;
}

void sendPosixBlocks(int fd, uint64_t total, size_t block) {
    if (!writePattern(fd, total, block)) throw Failure("write on the slave failed");
}

void sendPosixBytes(int fd, const std::string& text) {
    for (char c : text)
        if (!writeAll(fd, &c, 1)) throw Failure("write on the slave failed");
}

void sendLibBytes(ComPort* port, uint64_t total, size_t block) {
    for (uint64_t pos = 0; pos < total;) {
        size_t len;
        const uint8_t* p = pattern().at(pos, &len);
        // The piece is cut to what the pattern gives in one stretch, to the block and to what is
        // left: with total 10 and block 4, and no shorter stretch, the sends are 4, 4 and 2.
        len = static_cast<size_t>(std::min<uint64_t>({len, block, total - pos}));
        ComPort_SendBytes(port, p, static_cast<uint32_t>(len));
        pos += len;
    }
}

} // namespace

void measureSend(SendPath path, uint64_t total, size_t block, double timeout, Reporter& r) {
    quietNotices();
    // ComPort_SendString takes C text that ends at the first zero byte, so this path sends
    // printable text; PosixBytes sends the same text.
    bool textPath = path == SendPath::LibSendString || path == SendPath::PosixBytes;
    std::string text = textPath ? printableText(static_cast<size_t>(total)) : std::string();
    uint32_t expected =
        textPath ? crc32Update(0, text.data(), text.size()) : pattern().crcOf(total);

    PtyPair pty = openPty();
    Pipe result, done;
    // Forked before the port is opened, so the peer inherits neither the port's descriptor nor a
    // thread of the library.
    pid_t peer = startDrainPeer(pty, result, done, total);

    Fd fd;
    std::unique_ptr<LibPort> port;
    if (path == SendPath::PosixBlocks || path == SendPath::PosixBytes)
        fd = openSlave(pty.slavePath);
    else
        port = std::make_unique<LibPort>(kPortNumber, pty.slavePath);

    double t0 = nowSeconds();
    double cpu0 = cpuSeconds();
    switch (path) {
    case SendPath::PosixBlocks:
        sendPosixBlocks(fd.get(), total, block);
        break;
    case SendPath::PosixBytes:
        sendPosixBytes(fd.get(), text);
        break;
    case SendPath::LibSendBytes:
        sendLibBytes(port->get(), total, block);
        break;
    case SendPath::LibSendString:
        ComPort_SendString(port->get(), text.c_str(), 0);
        break;
    }
    DrainResult got{0, 0};
    if (!readExact(result.r.get(), &got, sizeof got, timeout))
        throw Failure("the peer did not receive everything in time");
    double t1 = nowSeconds();
    double cpu1 = cpuSeconds();
    if (got.bytes != total || got.crc != expected)
        throw Failure("lost or corrupted data: the peer got " + std::to_string(got.bytes) + " of " +
                      std::to_string(total) + " bytes" +
                      (got.bytes == total ? " (crc mismatch)" : ""));

    r.set("bytes", static_cast<double>(total));
    // Megabytes of 1e6 bytes: 50,000,000 bytes in 2 s give 25, and 0.1 s of CPU for them gives 2
    // ms per MB.
    r.set("mbps", static_cast<double>(total) / 1e6 / (t1 - t0));
    r.set("cpu_ms_per_mb", (cpu1 - cpu0) * 1e3 / (static_cast<double>(total) / 1e6));

    // The port closes while the peer still holds the master. done.w must close before reapPeer,
    // since the peer exits only on that end of file.
    port.reset();
    fd.reset();
    done.w.reset();
    reapPeer(peer);
}

} // namespace bench
