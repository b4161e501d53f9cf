// Idle cost, many ports streaming at once, and resident memory per object.
#include "lib_port.h"
#include "measurements.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace bench {

namespace {

constexpr int kFirstPortNumber = 10; // COM10 and up: opened by name, nothing saved
constexpr size_t kBufferSize = 64 * 1024;

// Ends every object at once: each OS2COMExit waits up to one reader cycle,
// one after another they would take a cycle per object.
template <typename T>
void destroyInParallel(std::vector<std::unique_ptr<T>>& objects) {
    std::vector<std::thread> enders;
    enders.reserve(objects.size());
    for (auto& o : objects)
        enders.emplace_back([&o] { o.reset(); });
    for (auto& t : enders)
        t.join();
    objects.clear();
}

std::vector<std::unique_ptr<LibPort>> openPorts(std::vector<PtyPair>& ptys) {
    std::vector<std::unique_ptr<LibPort>> ports;
    for (size_t i = 0; i < ptys.size(); ++i)
        ports.push_back(
            std::make_unique<LibPort>(kFirstPortNumber + static_cast<int>(i), ptys[i].slavePath));
    return ports;
}

// A thread looping on a 100 ms sleep: the cheapest thing that wakes as often
// as a reader thread does.
class BareSleepers {
  public:
    explicit BareSleepers(int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                    struct timespec ts {
                        0, 100'000'000
                    };
                    nanosleep(&ts, nullptr);
                }
            });
    }
    ~BareSleepers() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void reportIdleWindow(double seconds, Reporter& r) {
    sleepSeconds(0.5); // let every thread settle into its cycle
    double cpu0 = cpuSeconds();
    double t0 = nowSeconds();
    sleepSeconds(seconds);
    double cpu1 = cpuSeconds();
    double t1 = nowSeconds();
    r.set("cpu_s", cpu1 - cpu0);
    r.set("seconds", t1 - t0);
}

} // namespace

void measureIdleLib(int ports, double seconds, Reporter& r) {
    quietNotices();
    std::vector<PtyPair> ptys(static_cast<size_t>(ports));
    for (auto& p : ptys)
        p = openPty(); // masters stay open here: the lines are quiet, not hung up
    auto objects = openPorts(ptys);
    reportIdleWindow(seconds, r);
    destroyInParallel(objects);
}

void measureIdleBare(int threads, double seconds, Reporter& r) {
    BareSleepers sleepers(threads);
    reportIdleWindow(seconds, r);
}

// ---- Scale --------------------------------------------------------------------------

void measureScale(bool library, int ports, uint64_t perPort, double timeout, Reporter& r) {
    quietNotices();
    pattern();
    std::vector<PtyPair> ptys(static_cast<size_t>(ports));
    for (auto& p : ptys)
        p = openPty();
    Pipe go, done;
    pid_t peer = forkPeer([&] {
        go.w.reset();
        done.w.reset();
        if (!go.waitByte(60)) return;
        std::vector<std::thread> writers;
        for (auto& p : ptys)
            writers.emplace_back(
                [&p, perPort] { writePattern(p.master.get(), perPort, kBufferSize); });
        for (auto& t : writers)
            t.join();
        done.waitEof();
    });
    for (auto& p : ptys)
        p.master.reset();
    go.r.reset();
    done.r.reset();

    std::vector<std::unique_ptr<LibPort>> objects;
    std::vector<Fd> fds;
    if (library)
        objects = openPorts(ptys);
    else
        for (auto& p : ptys)
            fds.push_back(openSlave(p.slavePath));

    const uint32_t expected = pattern().crcOf(perPort);
    const double deadline = nowSeconds() + timeout;
    std::atomic<int> faults{0};
    std::atomic<bool> started{false};
    auto posixLoop = [&](int fd) {
        std::vector<uint8_t> buf(kBufferSize);
        uint64_t got = 0;
        uint32_t crc = 0;
        while (got < perPort && nowSeconds() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            crc = crc32Update(crc, buf.data(), static_cast<size_t>(n));
            got += static_cast<uint64_t>(n);
        }
        if (got != perPort || crc != expected) ++faults;
    };
    auto polledLoop = [&](ComPort* port) {
        while (!started.load(std::memory_order_acquire))
            std::this_thread::yield();
        std::vector<uint8_t> buf(kBufferSize);
        uint64_t got = 0;
        uint32_t crc = 0;
        uint32_t idle = 0;
        while (got < perPort) {
            if (ComPort_BufferSize(port) <= 0) {
                if ((++idle & 0x3FF) == 0 && nowSeconds() > deadline) break;
                continue;
            }
            int32_t n = ComPort_GetBytes(port, buf.data(), static_cast<int32_t>(buf.size()));
            if (n <= 0) break;
            crc = crc32Update(crc, buf.data(), static_cast<size_t>(n));
            got += static_cast<uint64_t>(n);
        }
        if (got != perPort || crc != expected) ++faults;
    };

    std::vector<std::thread> readers;
    for (int i = 0; i < ports; ++i) {
        if (library)
            readers.emplace_back(polledLoop, objects[static_cast<size_t>(i)]->get());
        else
            readers.emplace_back(posixLoop, fds[static_cast<size_t>(i)].get());
    }
    sleepSeconds(0.05); // every reader waiting
    double cpu0 = cpuSeconds();
    double t0 = nowSeconds();
    started.store(true, std::memory_order_release);
    go.sendByte();
    for (auto& t : readers)
        t.join();
    double t1 = nowSeconds();
    double cpu1 = cpuSeconds();
    if (faults.load() != 0)
        throw Failure(std::to_string(faults.load()) + " of " + std::to_string(ports) +
                      " ports lost data or stalled");

    double mb = static_cast<double>(perPort) * ports / 1e6;
    r.set("mbps", mb / (t1 - t0));
    r.set("cpu_ms_per_mb", (cpu1 - cpu0) * 1000 / mb);
    destroyInParallel(objects);
    fds.clear();
    done.w.reset();
    reapPeer(peer);
}

// ---- Memory --------------------------------------------------------------------------

namespace {
template <typename Make>
void measureMemory(const std::vector<int>& counts, Make make, Reporter& r) {
    auto first = make();
    sleepSeconds(0.3);
    long base = residentKiB();
    std::vector<decltype(first)> more;
    for (int n : counts) {
        while (static_cast<int>(more.size()) < n)
            more.push_back(make());
        sleepSeconds(0.3); // every new thread has run a few cycles
        long rss = residentKiB();
        r.set("kib_per_" + std::to_string(n), static_cast<double>(rss - base) / n);
    }
    more.push_back(std::move(first));
    destroyInParallel(more);
}
} // namespace

void measureMemoryLib(const std::vector<int>& counts, Reporter& r) {
    quietNotices();
    measureMemory(
        counts, [] { return std::make_unique<LibObject>(); }, r);
}

void measureMemoryBare(const std::vector<int>& counts, Reporter& r) {
    measureMemory(
        counts, [] { return std::make_unique<BareSleepers>(1); }, r);
}

} // namespace bench
