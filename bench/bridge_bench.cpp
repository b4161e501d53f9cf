// A bridge between a program and a port, bytes flowing both ways at once:
// what a user builds to carry ZMODEM or a raw stream between a program
// (here the far end of one pty) and a serial port (the far end of another).
// The library's bridge is the event-driven client on the port and a blocking
// loop on the program's side; the reference is socat between the same two.
#include "lib_port.h"
#include "measurements.h"
#include "os_services.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace bench {

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr int kPortNumber = 4;

// The two far ends: each writes total bytes of the pattern into its master
// and checks the total that comes out of the other. Reports 'k' (both
// directions whole) or 'x' on result.
pid_t startEnds(PtyPair& port, PtyPair& program, Pipe& go, Pipe& result, uint64_t total) {
    pid_t pid = forkPeer([&] {
        go.w.reset();
        result.r.reset();
        if (!go.waitByte(60)) return;
        std::atomic<int> good{0};
        auto pump = [&](int from, int to) {
            return std::thread([&, from, to] {
                std::thread writer([&] { writePattern(to, total, kBufferSize); });
                std::vector<uint8_t> buf(kBufferSize);
                uint64_t got = 0;
                uint32_t crc = 0;
                while (got < total) {
                    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - got));
                    ssize_t n = read(from, buf.data(), want);
                    if (n <= 0) break;
                    crc = crc32Update(crc, buf.data(), static_cast<size_t>(n));
                    got += static_cast<uint64_t>(n);
                }
                writer.join();
                if (got == total && crc == pattern().crcOf(total)) ++good;
            });
        };
        // What the port's far end sends comes out at the program's, and back.
        std::thread a = pump(program.master.get(), port.master.get());
        std::thread b = pump(port.master.get(), program.master.get());
        a.join();
        b.join();
        char verdict = good == 2 ? 'k' : 'x';
        writeAll(result.w.get(), &verdict, 1);
        go.waitEof(); // the masters stay open until the bridge is done
    });
    port.master.reset();
    program.master.reset();
    go.r.reset();
    result.w.reset();
    return pid;
}

void bridgeWithLibrary(const PtyPair& port, const PtyPair& program, Pipe& go, Pipe& result,
                       double timeout, Reporter& r) {
    LibPort lib(kPortNumber, port.slavePath);
    Fd prog = openSlave(program.slavePath);
    std::atomic<bool> stop{false};
    double cpu0 = cpuSeconds(), t0 = nowSeconds();
    std::thread toProgram([&] {
        std::vector<uint8_t> buf(kBufferSize);
        while (!stop) {
            int32_t n =
                receiveWhenReady(lib.get(), buf.data(), static_cast<int32_t>(buf.size()), 100);
            if (n > 0 && !writeAll(prog.get(), buf.data(), static_cast<size_t>(n))) return;
        }
    });
    std::thread toPort([&] {
        std::vector<uint8_t> buf(kBufferSize);
        while (!stop) {
            pollfd p{prog.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(prog.get(), buf.data(), buf.size());
            if (n <= 0) return;
            ComPort_SendBytes(lib.get(), buf.data(), static_cast<uint32_t>(n));
        }
    });
    go.sendByte();
    char verdict = 0;
    bool ended = readExact(result.r.get(), &verdict, 1, timeout);
    double t1 = nowSeconds(), cpu1 = cpuSeconds();
    stop = true;
    toProgram.join();
    toPort.join();
    if (!ended) throw Failure("the bridge stalled");
    if (verdict != 'k') throw Failure("the bridge lost or corrupted data");
    r.set("seconds", t1 - t0);
    r.set("cpu_ms", (cpu1 - cpu0) * 1000);
}

void bridgeWithSocat(const PtyPair& port, const PtyPair& program, Pipe& go, Pipe& result,
                     double timeout, Reporter& r) {
    pid_t socat = fork();
    if (socat == 0) {
        std::string a = "FILE:" + port.slavePath + ",rawer";
        std::string b = "FILE:" + program.slavePath + ",rawer";
        execlp("socat", "socat", "-b", "65536", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    sleepSeconds(0.3); // socat has opened both ends
    double t0 = nowSeconds();
    go.sendByte();
    char verdict = 0;
    bool ended = readExact(result.r.get(), &verdict, 1, timeout);
    double t1 = nowSeconds();
    kill(socat, SIGTERM);
    int status = 0;
    rusage use{};
    wait4(socat, &status, 0, &use);
    if (!ended) throw Failure("socat stalled");
    if (verdict != 'k') throw Failure("socat lost or corrupted data");
    auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    r.set("seconds", t1 - t0);
    r.set("cpu_ms", (secs(use.ru_utime) + secs(use.ru_stime)) * 1000);
}

} // namespace

void measureBridge(bool library, uint64_t total, double timeout, Reporter& r) {
    quietNotices();
    pattern();
    PtyPair port = openPty(), program = openPty();
    Pipe go, result;
    pid_t ends = startEnds(port, program, go, result, total);
    if (library)
        bridgeWithLibrary(port, program, go, result, timeout, r);
    else
        bridgeWithSocat(port, program, go, result, timeout, r);
    go.w.reset();
    reapPeer(ends);
}

} // namespace bench
