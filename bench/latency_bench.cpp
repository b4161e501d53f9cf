// Latency: the client sends one byte, a peer process echoes it from the pty
// master, and the client takes it back. One sample is one round trip.
#include "lib_port.h"
#include "measurements.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <random>

namespace bench {

namespace {

// Measures how long one byte takes to go out and come back, over the library's receive paths,
// plain descriptors and pyserial. A forked peer holds the pty master and echoes, while the client
// times each round trip on the slave side and checks the byte that returns. One entry point
// measures a single path, the other alternates two paths in blocks so that both meet the same
// machine conditions. The peer must be started before the client's end is opened, and is ended by
// closing the write end of done.
constexpr int kPortNumber = 3;
constexpr int kWarmup = 20;

// The echo peer: returns every byte it reads until the reader closes done.
pid_t startEchoPeer(PtyPair& pty, Pipe& done) {
    pid_t pid = forkPeer([&] {
        // With its own copy of the write end open, the peer would not see the hang-up that tells
        // it to stop.
        done.w.reset();
        uint8_t buf[256];
        for (;;) {
            pollfd fds[2] = {{pty.master.get(), POLLIN, 0}, {done.r.get(), POLLIN, 0}};
            // The wait has no time-out, so an idle peer costs no CPU; a failed poll, such as one
            // interrupted by a signal, is simply repeated.
            if (poll(fds, 2, -1) < 0) continue;
            // Closing the pipe's write end shows up as a hang-up in revents, not as data, so any
            // event here means stop.
            if (fds[1].revents) return;
            if (fds[0].revents & POLLIN) {
                ssize_t n = read(pty.master.get(), buf, sizeof buf);
                if (n <= 0 || !writeAll(pty.master.get(), buf, static_cast<size_t>(n))) return;
            }
        }
    });
    // The peer now holds the master alone, so its death reaches the client as a hang-up on the
    // slave rather than as silence.
    pty.master.reset();
    done.r.reset();
    return pid;
}

uint8_t roundTripPosix(int fd, uint8_t out) {
    if (!writeAll(fd, &out, 1)) throw Failure("write on the slave failed");
    uint8_t back = 0;
    if (!readExact(fd, &back, 1, 5)) throw Failure("no echo within 5 s");
    return back;
}

uint8_t roundTripPosixSpin(int fd, uint8_t out) {
    if (!writeAll(fd, &out, 1)) throw Failure("write on the slave failed");
    uint8_t back = 0;
    double deadline = nowSeconds() + 5;
    // The descriptor is non-blocking, so an empty line fails at once and is asked again without
    // sleeping; the clock is read after each miss.
    while (read(fd, &back, 1) != 1)
        if (nowSeconds() > deadline) throw Failure("no echo within 5 s");
    return back;
}

uint8_t roundTripLib(LatencyPath path, ComPort* port, uint8_t out) {
    ComPort_SendByte(port, out);
    switch (path) {
    case LatencyPath::LibPolled:
        // The client pulls bytes in itself instead of waiting for the reader thread, and GetByte
        // then finds the byte already queued.
        while (ComPort_BytesInOurBuffer(port) == 0)
            ComPort_ChunkIn(port);
        return static_cast<uint8_t>(ComPort_GetByte(port));
    case LatencyPath::LibEvent: {
        uint8_t back = 0;
        double deadline = nowSeconds() + 5;
        // The clock is looked at after a wait of up to 1000 ms, so the failure can come nearly a
        // second after the 5 s limit.
        while (receiveWhenReady(port, &back, 1, 1000) != 1)
            if (nowSeconds() > deadline) throw Failure("no echo within 5 s");
        return back;
    }
    case LatencyPath::LibChunkInOnce:
        // A single pull right after the send often comes before the echo; the byte is then left to
        // the reader thread's cycle.
        ComPort_ChunkIn(port);
        return static_cast<uint8_t>(ComPort_GetByte(port));
    default: {
        uint8_t back = 0;
        int32_t n = ComPort_GetBytes(port, &back, 1);
        if (n != 1) throw Failure("GetBytes(1) returned " + std::to_string(n));
        return back;
    }
    }
}

// Paths served by the reader thread's 100 ms cycle start each sample at a
// random phase of the cycle, as bytes from a peer arrive; back-to-back
// samples would all land just after a poll and see a whole cycle each time.
bool cycleBound(LatencyPath path) {
    return path == LatencyPath::LibReader || path == LatencyPath::LibChunkInOnce;
}

void measurePyserialLatency(const std::string& slavePath, int samples, double timeout,
                            const Options& opt, Reporter& r) {
    Spawned py = spawnProcess({opt.python, opt.benchDir + "/pyserial_peer.py", "latency", slavePath,
                               std::to_string(samples), std::to_string(timeout)});
    std::string line;
    if (!readLine(py.out.get(), line, timeout)) throw Failure("pyserial gave no result");
    // Reaped before the line is examined, so a script that reports an error leaves no zombie
    // either.
    waitpid(py.pid, nullptr, 0);
    auto w = parseWords(line);
    if (w.count("error")) throw Failure("pyserial: " + line);
    // A key absent from the line gives an empty string, on which stod throws, so a missing figure
    // is not reported as zero.
    for (const char* key : {"median_us", "p99_us", "max_us", "samples", "over_1ms"})
        r.set(key, std::stod(w[key]));
}

// One side of an interleaved pair: its own pty and echo peer, and what its
// samples measured.
struct Side {
    LatencyPath path;
    PtyPair pty;
    Pipe done;
    pid_t peer = -1;
    Fd fd;
    std::unique_ptr<LibPort> port;
    std::vector<double> micros;
    double cpu = 0;
    // Counts warm-up samples too, so the byte sequence runs on from one call of run to the next.
    int sent = 0;

    Side(LatencyPath p, int portNumber) : path(p), pty(openPty()) {
        peer = startEchoPeer(pty, done);
        if (p == LatencyPath::Posix || p == LatencyPath::PosixSpin) {
            fd = openSlave(pty.slavePath);
            if (p == LatencyPath::PosixSpin)
                fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        } else {
            port = std::make_unique<LibPort>(portNumber, pty.slavePath);
        }
    }
    ~Side() {
        // The client's end closes first, then the pipe, which wakes the peer from its endless
        // poll; reaping before that would wait until the peer is killed.
        port.reset();
        fd.reset();
        done.w.reset();
        reapPeer(peer);
    }
    uint8_t roundTrip(uint8_t out) {
        switch (path) {
        case LatencyPath::Posix:
            return roundTripPosix(fd.get(), out);
        case LatencyPath::PosixSpin:
            return roundTripPosixSpin(fd.get(), out);
        default:
            return roundTripLib(path, port->get(), out);
        }
    }
    // count samples; record says whether they count (not the warm-up).
    void run(int count, bool record) {
        // This is the CPU of the whole process: library threads count, even during the other
        // side's blocks, while the echo peer, a separate process, does not.
        const double c0 = cpuSeconds();
        for (int i = 0; i < count; ++i) {
            // As 37 is odd, all 256 values occur before one repeats (1, 38, 75, ... and 260 wraps
            // to 4), so a stale echo of the previous byte is caught as a mismatch.
            auto out = static_cast<uint8_t>(sent++ * 37 + 1);
            double t = nowSeconds();
            uint8_t back = roundTrip(out);
            double dt = nowSeconds() - t;
            if (back != out)
                throw Failure("echo mismatch: sent " + std::to_string(out) + ", got " +
                              std::to_string(back));
            if (record) micros.push_back(dt * 1e6);
        }
        if (record) cpu += cpuSeconds() - c0;
    }
    void report(const std::string& prefix, Reporter& r) const {
        r.set(prefix + "samples", static_cast<double>(micros.size()));
        r.set(prefix + "median_us", median(micros));
        r.set(prefix + "p99_us", percentile(micros, 0.99));
        r.set(prefix + "over_1ms",
              static_cast<double>(std::count_if(micros.begin(), micros.end(),
                                                [](double us) { return us > 1000; })));
        r.set(prefix + "cpu_us_per_rt", cpu * 1e6 / static_cast<double>(micros.size()));
    }
};

constexpr int kPairBlock = 25; // samples of one side before the other's turn

} // namespace

void measureLatencyPair(LatencyPath lib, LatencyPath ref, int samples, double timeout,
                        Reporter& r) {
    quietNotices();
    // The second peer is forked while libSide's pipe is open and inherits its write end.
    // Destruction runs in reverse, so that peer is gone before libSide closes its pipe and waits
    // for its own.
    Side libSide(lib, kPortNumber), refSide(ref, kPortNumber + 1);
    libSide.run(kWarmup, false);
    refSide.run(kWarmup, false);
    const double deadline = nowSeconds() + timeout;
    // Samples are rounded up to whole blocks: 60 wanted gives three blocks, 75 per side. The order
    // flips each time (ref lib, lib ref, ref lib), so slow drift does not favour one side.
    for (int block = 0; static_cast<int>(libSide.micros.size()) < samples; ++block) {
        Side& first = block % 2 == 0 ? refSide : libSide;
        Side& second = block % 2 == 0 ? libSide : refSide;
        first.run(kPairBlock, true);
        second.run(kPairBlock, true);
        // Checked after both turns, so a time-out shortens the run but leaves the sides with equal
        // counts.
        if (nowSeconds() > deadline) break;
    }
    libSide.report("lib_", r);
    refSide.report("ref_", r);
}

void measureLatency(LatencyPath path, int samples, double timeout, const Options& opt,
                    Reporter& r) {
    quietNotices();
    PtyPair pty = openPty();
    Pipe done;
    pid_t peer = startEchoPeer(pty, done);

    if (path == LatencyPath::Pyserial) {
        measurePyserialLatency(pty.slavePath, samples, timeout, opt, r);
        done.w.reset();
        reapPeer(peer);
        return;
    }

    Fd fd;
    std::unique_ptr<LibPort> port;
    const bool posix = path == LatencyPath::Posix || path == LatencyPath::PosixSpin;
    if (posix) {
        fd = openSlave(pty.slavePath);
        if (path == LatencyPath::PosixSpin)
            fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    } else
        port = std::make_unique<LibPort>(kPortNumber, pty.slavePath);

    // The fixed seed gives the same sequence of phases in every run.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> phase(0.0, 0.1);
    // A cycle-bound sample can take a whole 100 ms cycle, so one warm-up has to do.
    int warmup = cycleBound(path) ? 1 : kWarmup;
    double deadline = nowSeconds() + timeout;
    std::vector<double> micros;
    for (int i = 0; i < samples + warmup; ++i) {
        // The random delay ends before the clock is read, so it shifts the phase without entering
        // the sample.
        if (cycleBound(path)) sleepSeconds(phase(rng));
        auto out = static_cast<uint8_t>(i * 37 + 1);
        double t = nowSeconds();
        uint8_t back = path == LatencyPath::Posix       ? roundTripPosix(fd.get(), out)
                       : path == LatencyPath::PosixSpin ? roundTripPosixSpin(fd.get(), out)
                                                        : roundTripLib(path, port->get(), out);
        double dt = nowSeconds() - t;
        if (back != out)
            throw Failure("echo mismatch: sent " + std::to_string(out) + ", got " +
                          std::to_string(back));
        if (i >= warmup) micros.push_back(dt * 1e6);
        // Running out of time keeps what was measured; the samples figure tells how many that was.
        if (nowSeconds() > deadline) break;
    }
    r.set("samples", static_cast<double>(micros.size()));
    r.set("median_us", median(micros));
    r.set("p99_us", percentile(micros, 0.99));
    r.set("max_us", maxOf(micros));
    r.set("over_1ms", static_cast<double>(std::count_if(micros.begin(), micros.end(),
                                                        [](double us) { return us > 1000; })));

    port.reset();
    fd.reset();
    done.w.reset();
    reapPeer(peer);
}

} // namespace bench
