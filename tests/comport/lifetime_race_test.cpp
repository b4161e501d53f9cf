// Races on one object's life, run for a bounded time with several objects
// side by side: OS2COMExit against consumers and polls, against suspends
// and resumes, OS2COMInit against itself, and sixteen threads opening and
// closing one object. Each ends with no hang (a watchdog ends the process
// if a round sticks), every handle and descriptor closed, one reader per
// life and an empty queue after every exit. Last, a subclass whose
// overrides open and close again from inside an open and an exit.
//
// COMPORT_RACE_SECONDS sets each test's running time (default 2 s).
#include "port_fixture.h"
#include "rx_fixture.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace porttest;
using namespace std::chrono_literals;

std::chrono::milliseconds raceTime() {
    const char* text = std::getenv("COMPORT_RACE_SECONDS");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 2);
}

// Ends the process when a test outlives its time by far: a hung exit then
// fails the test at once instead of at the suite's time limit.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::milliseconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: a round did not end within %lld ms\n",
                               static_cast<long long>(limit.count()));
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// What the process holds: compared before and after, once the objects are
// gone. A warm-up life first, so that what is made once per process is in.
struct Holdings {
    uint32_t handles = OsTestOpenHandleCount();
    int fds = openFdCount();
};

void warmUp() {
    ComPort* warm = ComPortNew();
    ComPort_OS2COMInit(warm);
    ComPort_OS2COMExit(warm);
    SOMObject_somFree(warm);
}

void expectHoldingsBack(const Holdings& before) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return openFdCount() == before.fds; }, 5s))
        << openFdCount() << " descriptors open, " << before.fds << " before";
    EXPECT_EQ(OsTestOpenHandleCount(), before.handles);
}

// Runs body(object index, rng) on `objects` threads until the deadline;
// returns the rounds run in all.
template <typename Body>
int runSideBySide(int objects, Body body) {
    const auto deadline = Clock::now() + raceTime();
    std::atomic<int> rounds{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < objects; ++i)
        workers.emplace_back([&, i] {
            std::mt19937 rng(100u + unsigned(i));
            while (Clock::now() < deadline) {
                body(i, rng);
                ++rounds;
            }
        });
    for (auto& w : workers)
        w.join();
    return rounds.load();
}

int upTo(std::mt19937& rng, int most) {
    return static_cast<int>(rng() % static_cast<unsigned>(most + 1));
}

class LifetimeRace : public ::testing::Test {
  protected:
    static constexpr int kObjects = 8;

    void SetUp() override {
        for (int i = 0; i < kObjects; ++i) {
            devices.push_back(std::make_unique<VirtualPort>("COM" + std::to_string(11 + i)));
            others.push_back(std::make_unique<VirtualPort>("COM" + std::to_string(21 + i)));
        }
    }

    // A new object running with the virtual device of worker i open.
    static ComPort* startedOn(int i) {
        ComPort* port = ComPortNew();
        ComPort_OS2COMInit(port);
        ComPort_SetComPortInfo(port, 11 + i, 9600, 0, 8, 1, "");
        return port;
    }

    // Runs round(worker, rng) on kObjects workers side by side until the
    // time is up; then every life must have had one reader, and nothing
    // may be left held.
    template <typename Round>
    void raceRounds(const char* what, Round round) {
        warmUp();
        const Holdings before;
        Watchdog dog(raceTime() + 60s);
        const int rounds = runSideBySide(kObjects, round);
        EXPECT_EQ(notices.count(), static_cast<size_t>(rounds) + 1) << "one reader per life";
        expectHoldingsBack(before);
        RecordProperty("rounds", rounds);
        std::printf("%s: %d rounds in %lld ms\n", what, rounds,
                    static_cast<long long>(raceTime().count()));
    }

    NoticeCapture notices;
    std::vector<std::unique_ptr<VirtualPort>> devices; // COM11 upwards, one per worker
    std::vector<std::unique_ptr<VirtualPort>> others;  // COM21 upwards, one per worker
    auto& device(int worker) { return *devices[size_t(worker)]->dev; }
    auto& other(int worker) { return *others[size_t(worker)]->dev; }
};

// Consumers waiting in GetByte and GetBytes, flushing and polling, and a
// thread reopening the port, while the object is ended under them: the exit
// wakes and waits them out, nothing links a chunk after the exit's flush,
// no port is left open and every semaphore is closed.
TEST_F(LifetimeRace, ExitAgainstConsumersPollsAndOpens) {
    std::atomic<int> queuesLeft{0}, portsLeft{0};
    raceRounds("exit against consumers, polls and opens", [&](int i, std::mt19937& rng) {
        ComPort* port = startedOn(i);
        std::atomic<bool> ended{false};
        auto consume = [&, seed = rng()] {
            std::mt19937 own(seed);
            uint8_t buffer[64];
            while (!ended.load()) {
                switch (own() % 6) {
                case 0:
                    ComPort_GetByte(port);
                    break;
                case 1:
                    ComPort_GetBytes(port, buffer, sizeof buffer);
                    break;
                case 2:
                    ComPort_FlushIncoming(port);
                    break;
                case 3:
                    ComPort_BufferSize(port);
                    break;
                case 4:
                    ComPort_QueryCOMStatus(port);
                    break;
                default:
                    ComPort_ChunkIn(port);
                    break;
                }
            }
        };
        std::thread first(consume), second(consume);
        std::thread opener([&] { // each call closes one port and opens the other
            for (int32_t next = 21 + i; !ended.load(); next = next == 21 + i ? 11 + i : 21 + i)
                ComPort_SetComPortInfo(port, next, 9600, 0, 8, 1, "");
        });
        for (int n = upTo(rng, 3); n > 0; --n) {
            device(i).injectReceived(std::string(size_t(1 + upTo(rng, 300)), 'x'));
            std::this_thread::sleep_for(std::chrono::milliseconds(upTo(rng, 10)));
        }
        ComPort_OS2COMExit(port);
        if (comport::load(comport::record(port)->queueHead) != nullptr) ++queuesLeft;
        ended = true;
        first.join();
        second.join();
        opener.join();
        if (device(i).openCount() + other(i).openCount() != 0) ++portsLeft;
        SOMObject_somFree(port);
    });
    EXPECT_EQ(queuesLeft.load(), 0) << "a chunk was linked after the exit's flush";
    EXPECT_EQ(portsLeft.load(), 0) << "a port was open after the exit";
}

// Suspends and resumes in any number and order while the object is ended:
// no suspend lands after the exit has resumed the reader, so the exit ends.
TEST_F(LifetimeRace, ExitAgainstSuspendAndResume) {
    std::atomic<int> notEnded{0};
    raceRounds("exit against suspend and resume", [&](int i, std::mt19937& rng) {
        ComPort* port = startedOn(i);
        std::atomic<bool> ended{false};
        std::thread hammer([&, seed = rng()] {
            std::mt19937 own(seed);
            while (!ended.load()) {
                if (own() % 3 != 0)
                    ComPort_OS2COMSuspend(port);
                else
                    ComPort_OS2COMResume(port);
                if (own() % 4 == 0) std::this_thread::yield();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(upTo(rng, 30)));
        ComPort_OS2COMExit(port);
        if (comport::load(comport::record(port)->lifeState) != kEnded) ++notEnded;
        ended = true;
        hammer.join();
        SOMObject_somFree(port);
    });
    EXPECT_EQ(notEnded.load(), 0);
}

// Several threads starting one object at once start one reader with one
// set of semaphores; each returns with the object running.
TEST_F(LifetimeRace, InitsAgainstEachOther) {
    constexpr int kStarters = 4;
    std::atomic<int> notRunning{0};
    raceRounds("inits against each other", [&](int, std::mt19937&) {
        ComPort* port = ComPortNew();
        std::atomic<int> ready{0};
        std::vector<std::thread> starters;
        for (int s = 0; s < kStarters; ++s)
            starters.emplace_back([&] {
                ++ready;
                while (ready.load() < kStarters)
                    std::this_thread::yield();
                ComPort_OS2COMInit(port);
                if (!comport::running(comport::record(port))) ++notRunning;
            });
        for (auto& s : starters)
            s.join();
        ComPort_OS2COMExit(port);
        SOMObject_somFree(port);
    });
    EXPECT_EQ(notRunning.load(), 0) << "an OS2COMInit returned before the object ran";
}

// A socket that takes every connection and closes it at once: a pipe peer
// that never fills its backlog.
class Acceptor {
  public:
    explicit Acceptor(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 64) != 0)
            throw std::runtime_error("cannot listen on " + path_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) ::close(client);
            }
        });
    }
    ~Acceptor() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sixteen threads on one object, each opening a pty, a virtual device or a
// pipe, closing, or hanging up, in any order: one port is open at a time,
// and when all is closed no handle or descriptor is left over.
TEST_F(LifetimeRace, SixteenThreadsOpenAndCloseOneObject) {
    constexpr int kThreads = 16;
    PtyPort com3("COM3");
    VirtualPort com4("COM4");
    testsupport::TempDir dir;
    Acceptor pipe(dir.path() + "/line");
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    // One open of each kind, so that what an open makes once is counted in.
    for (int32_t n : {3, 4, int32_t(PIPE_PORT)})
        ComPort_SetComPortInfo(port, n, 9600, 0, 8, 1, pipe.path().c_str());
    ComPort_ClosePort(port);
    const Holdings before;
    Watchdog dog(raceTime() + 60s);

    std::atomic<long> calls{0};
    const auto deadline = Clock::now() + raceTime();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(500u + unsigned(t));
            while (Clock::now() < deadline) {
                // A serial open waits for CTS (a pty's 300 ms, the virtual
                // device's a settling time) and a serial hang-up 250 ms, holding
                // the others up: those come less often than pipes and closes.
                const unsigned pick = rng() % 32;
                if (pick == 0)
                    ComPort_SetComPortInfo(port, 3, 19200, 1, 7, 1, "");
                else if (pick == 1)
                    ComPort_QuickHangup(port);
                else if (pick < 4)
                    ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
                else if (pick < 18)
                    ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, pipe.path().c_str());
                else
                    ComPort_ClosePort(port);
                ++calls;
            }
        });
    for (auto& t : threads)
        t.join();
    ComPort_ClosePort(port);

    EXPECT_EQ(com4.dev->openCount(), 0);
    expectHoldingsBack(before);
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
    RecordProperty("calls", static_cast<int>(calls.load()));
    std::printf("sixteen threads: %ld opens, closes and hang-ups in %lld ms\n", calls.load(),
                static_cast<long long>(raceTime().count()));
}

// ---- Re-entry from overrides ---------------------------------------------

// A subclass whose overrides open and close the port again from inside the
// class's own opening and closing: its BringRTSUp switches to COM12 once,
// and its ClosePort hangs up before the class's own close. The open/close
// lock is held across those dispatched calls, so they re-enter it.
int reenteringSwitches = 0;
int reenteringCloses = 0;

int32_t switchingBringRTSUp(ComPort* self) {
    if (reenteringSwitches++ == 0) ComPort_SetComPortInfo(self, 12, 9600, 0, 8, 1, "");
    return 1;
}

void hangingUpClosePort(ComPort* self) {
    ++reenteringCloses;
    ComPort_QuickHangup(self);
    const auto index = reinterpret_cast<uintptr_t>(ComPortClassData.ClosePort) - 1;
    reinterpret_cast<void (*)(ComPort*)>(
        SOMClass_somGetClassMtab(ComPortClassData.classObject)->entries[index])(self);
}

SOMClass* reenteringUnderConstruction = nullptr;

void constructReenteringPort(SOMClass* parent, SOMClass* metaclass) {
    SOMClass* cls = SOMClass_somNew(metaclass);
    reenteringUnderConstruction = cls;
    SOMClass_somInitClass(cls, "ReenteringPort", parent, 0, 0, 1, 0);
    SOMClass_somOverrideSMethod(cls, somIdFromString("BringRTSUp"),
                                SOM_METHOD(&switchingBringRTSUp));
    SOMClass_somOverrideSMethod(cls, somIdFromString("ClosePort"), SOM_METHOD(&hangingUpClosePort));
    SOMClass_somClassReady(cls);
}

SOMClass* reenteringPortClass() {
    static SOMClass* cls = [] {
        SOMClass* parent = ComPortNewClass(ComPort_MajorVersion, ComPort_MinorVersion);
        SOMClass* metaclass = reinterpret_cast<SOMObject*>(parent)->mtab->classObject;
        somConstructClass(&constructReenteringPort, parent, metaclass,
                          &reenteringUnderConstruction);
        return reenteringUnderConstruction;
    }();
    return cls;
}

TEST_F(LifetimeRace, OverridesThatOpenAndCloseAgainDoNotDeadlock) {
    SOMClass* cls = reenteringPortClass();
    ASSERT_NE(cls, nullptr);
    reenteringSwitches = 0;
    reenteringCloses = 0;
    Watchdog dog(30s);

    auto* port = reinterpret_cast<ComPort*>(SOMClass_somNew(cls));
    ComPort_OS2COMInit(port);
    ComPort_SetComPortInfo(port, 11, 9600, 0, 8, 1, "");
    EXPECT_EQ(ComPort_IsOpen(port), 12) << "the override's open won";
    EXPECT_EQ(devices[0]->dev->openCount(), 0);
    EXPECT_EQ(devices[1]->dev->openCount(), 1);

    ComPort_OS2COMExit(port); // its dispatched ClosePort hangs up, then closes
    EXPECT_EQ(ComPort_IsOpen(port), 0);
    EXPECT_EQ(devices[1]->dev->openCount(), 0);
    EXPECT_GE(reenteringCloses, 1);
    SOMObject_somFree(port);
}

} // namespace
