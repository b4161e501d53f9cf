// Idle cost, many ports streaming at once, and resident memory per object.
#include "lib_port.h"
#include "measurements.h"
#include "os_services.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <latch>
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

// Opens every port at once: SetComPortInfo waits up to 300 ms for CTS, which
// a pty never raises, so one after another the opens would take that long each.
std::vector<std::unique_ptr<LibPort>> openPorts(std::vector<PtyPair>& ptys) {
    std::vector<std::unique_ptr<LibPort>> ports(ptys.size());
    std::vector<std::string> errors(ptys.size());
    std::vector<std::thread> openers;
    for (size_t i = 0; i < ptys.size(); ++i)
        openers.emplace_back([&, i] {
            try {
                ports[i] = std::make_unique<LibPort>(kFirstPortNumber + static_cast<int>(i),
                                                     ptys[i].slavePath);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : openers)
        t.join();
    for (const auto& e : errors)
        if (!e.empty()) {
            destroyInParallel(ports);
            throw Failure(e);
        }
    return ports;
}

// Threads looping on a 100 ms sleep: the cheapest thing that wakes as often
// as a reader thread does. Given descriptors, each thread also asks its own
// one per wake how many bytes wait (FIONREAD): the one driver request every
// reader cycle makes. At time-critical priority they are started and raised
// exactly as OS2COMInit starts and raises a reader thread.
class BareSleepers {
  public:
    explicit BareSleepers(int count, std::vector<int> fds = {}, bool timeCritical = false) {
        for (int i = 0; i < count; ++i) {
            int fd = i < static_cast<int>(fds.size()) ? fds[static_cast<size_t>(i)] : -1;
            if (timeCritical)
                startTimeCritical(fd);
            else
                threads_.emplace_back([this, fd] { loop(fd); });
        }
    }
    ~BareSleepers() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
        for (TID tid : osThreads_)
            DosWaitThread(&tid, DCWW_WAIT);
    }

  private:
    struct Start {
        BareSleepers* self;
        int fd;
    };

    void loop(int fd) {
        while (!stop_.load(std::memory_order_relaxed)) {
            struct timespec ts {
                0, 100'000'000
            };
            nanosleep(&ts, nullptr);
            int waiting = 0;
            if (fd >= 0) ioctl(fd, FIONREAD, &waiting);
        }
    }

    static void entry(uintptr_t argument) {
        auto* start = reinterpret_cast<Start*>(argument);
        start->self->loop(start->fd);
    }

    void startTimeCritical(int fd) {
        starts_.push_back(std::make_unique<Start>(Start{this, fd}));
        TID tid = 0;
        if (DosCreateThread(&tid, entry, reinterpret_cast<uintptr_t>(starts_.back().get()),
                            CREATE_READY, 8192) != NO_ERROR)
            throw Failure("DosCreateThread failed");
        DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 11, tid);
        osThreads_.push_back(tid);
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<Start>> starts_;
    std::vector<TID> osThreads_;
};

// Context switches of the whole process: each wake-up of a sleeping thread is one.
double switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

void reportIdleWindow(double seconds, Reporter& r) {
    sleepSeconds(0.5); // let every thread settle into its cycle
    double cpu0 = cpuSeconds();
    double sw0 = switches();
    double t0 = nowSeconds();
    sleepSeconds(seconds);
    double cpu1 = cpuSeconds();
    double sw1 = switches();
    double t1 = nowSeconds();
    r.set("cpu_s", cpu1 - cpu0);
    r.set("wakeups", sw1 - sw0 - 1); // less this thread's own sleep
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

void measureIdleBare(int threads, bool askDriver, bool timeCritical, double seconds, Reporter& r) {
    std::vector<PtyPair> ptys;
    std::vector<int> fds;
    if (askDriver) {
        ptys.resize(static_cast<size_t>(threads));
        for (auto& p : ptys) {
            p = openPty();
            fds.push_back(p.slave.get());
        }
    }
    BareSleepers sleepers(threads, fds, timeCritical);
    reportIdleWindow(seconds, r);
}

// ---- The waiting client's thread ---------------------------------------------------

void measureIdleWait(uint32_t timeoutMs, double seconds, Reporter& r) {
    quietNotices();
    PtyPair portPty = openPty(), plainPty = openPty();
    LibPort port(kFirstPortNumber, portPty.slavePath);
    Fd plain = openSlave(plainPty.slavePath);
    const auto handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port.get()));
    std::atomic<bool> stop{false};
    std::latch started(4);
    double libCpu = 0, posixCpu = 0, threeCpu = 0;
    // The floor of the wait's own design: one poll() of three descriptors
    // (the device, the handle's close signal, the delivered mark).
    Fd close1(eventfd(0, EFD_CLOEXEC)), mark1(eventfd(0, EFD_CLOEXEC));
    auto measured = [&](double& cpu, auto waitOnce) {
        return std::thread([&, waitOnce] {
            started.arrive_and_wait();
            sleepSeconds(0.5); // settled, as the window below starts
            double c0 = threadCpuSeconds();
            while (!stop)
                waitOnce();
            cpu = threadCpuSeconds() - c0;
        });
    };
    std::thread lib = measured(libCpu, [&] { OsWaitReadable(handle, timeoutMs); });
    std::thread posix = measured(posixCpu, [&] {
        pollfd p{plain.get(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(timeoutMs));
    });
    std::thread three = measured(threeCpu, [&] {
        pollfd p[3] = {
            {close1.get(), POLLIN, 0}, {mark1.get(), POLLIN, 0}, {plain.get(), POLLIN, 0}};
        poll(p, 3, static_cast<int>(timeoutMs));
    });
    started.arrive_and_wait();
    sleepSeconds(0.5);
    double cpu0 = cpuSeconds(), t0 = nowSeconds();
    sleepSeconds(seconds);
    stop = true;
    lib.join();
    posix.join();
    three.join();
    double cpu1 = cpuSeconds(), t1 = nowSeconds();
    double window = t1 - t0;
    r.set("lib_thread_us_per_s", libCpu / window * 1e6);
    r.set("posix_thread_us_per_s", posixCpu / window * 1e6);
    r.set("poll3_thread_us_per_s", threeCpu / window * 1e6);
    r.set("reader_us_per_s", (cpu1 - cpu0 - libCpu - posixCpu - threeCpu) / window * 1e6);
}

// ---- Scale --------------------------------------------------------------------------

void measureScale(ScalePath path, int ports, uint64_t perPort, double timeout, Reporter& r) {
    const bool library = path == ScalePath::LibEvent || path == ScalePath::LibPolled;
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
        for (auto& p : ptys) {
            fds.push_back(openSlave(p.slavePath));
            if (path == ScalePath::PosixSpin)
                fcntl(fds.back().get(), F_SETFL, fcntl(fds.back().get(), F_GETFL) | O_NONBLOCK);
        }

    const uint32_t expected = pattern().crcOf(perPort);
    const double deadline = nowSeconds() + timeout;
    std::atomic<int> faults{0};
    std::latch start(1); // client loops poll without blocking: they begin with the stream
    // One reader per port: step reads into buf and returns the count, 0 when
    // nothing came this time, -1 on a failure. Spinning readers start with
    // the stream and look at the clock only every 1024 empty steps.
    auto reader = [&](bool spins, auto step) {
        if (spins) start.wait();
        std::vector<uint8_t> buf(kBufferSize);
        uint64_t got = 0;
        uint32_t crc = 0;
        uint32_t empty = 0;
        while (got < perPort) {
            const long n = step(buf.data());
            if (n < 0) break;
            if (n == 0) {
                if ((!spins || (++empty & 0x3FF) == 0) && nowSeconds() > deadline) break;
                continue;
            }
            crc = crc32Update(crc, buf.data(), static_cast<size_t>(n));
            got += static_cast<uint64_t>(n);
        }
        if (got != perPort || crc != expected) ++faults;
    };
    auto posixStep = [](int fd) {
        return [fd](uint8_t* buf) -> long {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) return 0;
            ssize_t n = read(fd, buf, kBufferSize);
            return n > 0 ? n : -1;
        };
    };
    auto spinStep = [](int fd) {
        return [fd](uint8_t* buf) -> long {
            ssize_t n = read(fd, buf, kBufferSize);
            if (n < 0 && errno == EAGAIN) return 0;
            return n > 0 ? n : -1;
        };
    };
    auto eventStep = [](ComPort* port) {
        return [port](uint8_t* buf) -> long {
            return receiveWhenReady(port, buf, static_cast<int32_t>(kBufferSize), 200);
        };
    };
    auto polledStep = [](ComPort* port) {
        return [port](uint8_t* buf) -> long {
            if (ComPort_BufferSize(port) <= 0) return 0;
            int32_t n = ComPort_GetBytes(port, buf, static_cast<int32_t>(kBufferSize));
            return n > 0 ? n : -1;
        };
    };

    std::vector<std::thread> readers;
    for (int i = 0; i < ports; ++i) {
        const auto k = static_cast<size_t>(i);
        switch (path) {
        case ScalePath::Posix:
            readers.emplace_back(reader, false, posixStep(fds[k].get()));
            break;
        case ScalePath::PosixSpin:
            readers.emplace_back(reader, true, spinStep(fds[k].get()));
            break;
        case ScalePath::LibEvent:
            readers.emplace_back(reader, false, eventStep(objects[k]->get()));
            break;
        case ScalePath::LibPolled:
            readers.emplace_back(reader, true, polledStep(objects[k]->get()));
            break;
        }
    }
    sleepSeconds(0.05); // every reader waiting
    double cpu0 = cpuSeconds();
    double t0 = nowSeconds();
    start.count_down();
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
    std::vector<decltype(first)> more;
    more.reserve(static_cast<size_t>(counts.back()) + 1);
    sleepSeconds(0.3);
    residentKiB(); // once before the base line, so the reader's own buffers are not counted
    long base = residentKiB();
    for (int n : counts) {
        while (static_cast<int>(more.size()) < n)
            more.push_back(make());
        sleepSeconds(0.3); // every new thread has run a few cycles
        r.set("kib_per_" + std::to_string(n), static_cast<double>(residentKiB() - base) / n);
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
