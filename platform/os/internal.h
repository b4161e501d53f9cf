// What the sources of the services layer share with one another. Not
// installed and not seen by clients.
#pragma once

#include "os_services.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace os::detail {

// The layer's few thread-local variables use the initial-exec model: one
// load relative to the thread pointer instead of a call into the dynamic
// linker on every service call. They take a few bytes, well within the
// static TLS space the C library keeps for libraries loaded later.
#define OS_FAST_TLS __attribute__((tls_model("initial-exec")))

// A T that is never destroyed. The layer's tables and registries outlive the
// process's exit handlers and static destructors, which may still end ports
// (a client's static object), and the threads still running then. Where T
// allows it, the holder is constant-initialised: no start-up work, and no
// memory until it is used.
template <typename T>
union Immortal {
    constexpr Immortal() : value() {}
    ~Immortal() {}
    T value;
};

// ---- Service bodies -----------------------------------------------------
// No C++ exception leaves the layer: a service body that runs out of memory
// gives ERROR_NOT_ENOUGH_MEMORY, anything else thrown ERROR_GEN_FAILURE.
template <typename Body>
APIRET guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

// A fresh T, or null when memory runs out.
template <typename T>
std::shared_ptr<T> makeSharedOrNull() noexcept {
    try {
        return std::make_shared<T>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The environment, as the library reads it: through secure_getenv, so that a
// privileged (setuid, setgid or capability-raised) process sees nothing. An
// empty value counts as unset.
const char* environmentValue(const char* name);

// ---- Handles ------------------------------------------------------------
// One wrapping counter for every kind of handle (never 0). A value is issued
// again only after 2^32 further values, and never while a handle of its kind
// still holds it (HandleTable::add passes over such a value).
uint32_t nextHandleValue();

// A table of handle -> shared object that many threads use at once without
// a common lock.
//
// Every add takes the counter's next value, so a closed value stays dead for
// the counter's whole range however full the table is. A value's home is a
// slot picked by Fibonacci hashing, which spreads consecutive values over the
// table; add takes the first free slot from there on (linear probing), and
// the table has twice as many slots as it admits live handles, so the walk is
// short. Each slot has one state word: the handle value, a "removed" bit and a
// count of pins. A lookup walks from the home no further than the longest
// walk any add has made, and pins the slot with one compare-and-swap that
// also checks the value; the object stays alive while the Ref it hands out
// does. remove marks the slot at once (later lookups fail) and the last pin
// out clears it for reuse.
template <typename T>
class HandleTable {
    static constexpr uint32_t kLive = 1u << 13; // live handles of one kind, at most
    static constexpr uint32_t kSlotBits = 14;
    static constexpr uint32_t kSlots = 1u << kSlotBits;
    static constexpr uint64_t kRemoved = uint64_t{1} << 31;
    static constexpr uint64_t kPins = kRemoved - 1;
    static constexpr uint64_t kFilling = kRemoved; // claimed by add, no value yet

    // One cache line each: threads working on different handles never share one.
    struct alignas(64) Slot {
        std::atomic<uint64_t> state{0}; // value << 32 | kRemoved | pins; 0 when free
        std::shared_ptr<T> object;      // set while a value is in the slot
    };

    static uint32_t home(uint32_t h) { return (h * 0x9E3779B1u) >> (32 - kSlotBits); }
    Slot& slotAt(uint32_t h, uint32_t step) const { return slots_[(home(h) + step) % kSlots]; }

  public:
    // A pinned object: valid (and the object alive) for the Ref's lifetime.
    class Ref {
      public:
        Ref() = default;
        Ref(Ref&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
        Ref& operator=(Ref&& other) noexcept {
            if (this != &other) {
                unpin();
                slot_ = std::exchange(other.slot_, nullptr);
            }
            return *this;
        }
        ~Ref() { unpin(); }

        explicit operator bool() const { return slot_ != nullptr; }
        T* get() const { return slot_ ? slot_->object.get() : nullptr; }
        // Only on a Ref that holds an object (checked by the caller first),
        // so the compiler sees no null path to warn about.
        T* operator->() const { return slot_->object.get(); }
        std::shared_ptr<T> share() const { return slot_ ? slot_->object : nullptr; }

      private:
        friend class HandleTable;
        explicit Ref(Slot* slot) : slot_(slot) {}
        void unpin() {
            if (!slot_) return;
            uint64_t left = slot_->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if ((left & kRemoved) && (left & kPins) == 0) {
                // The last pin of a removed handle: the slot may take a new one.
                slot_->object.reset();
                slot_->state.store(0, std::memory_order_release);
            }
            slot_ = nullptr;
        }
        Slot* slot_ = nullptr;
    };

    // A fresh handle for object, or 0 when the table holds its most.
    uint32_t add(std::shared_ptr<T> object) {
        if (count_.fetch_add(1, std::memory_order_relaxed) >= kLive) {
            count_.fetch_sub(1, std::memory_order_relaxed);
            return 0;
        }
        uint32_t h = nextHandleValue();
        // A value still live from the counter's last round is passed over;
        // fewer than kLive of them can follow one another.
        while (holds(h))
            h = nextHandleValue();
        for (uint32_t step = 0; step < kSlots; ++step) {
            Slot& slot = slotAt(h, step);
            uint64_t expected = 0;
            if (!slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire))
                continue;
            uint32_t longest = longestWalk_.load(std::memory_order_relaxed);
            while (step > longest &&
                   !longestWalk_.compare_exchange_weak(longest, step, std::memory_order_release))
                ;
            slot.object = std::move(object);
            slot.state.store(uint64_t{h} << 32, std::memory_order_release);
            return h;
        }
        // Every slot taken: removed handles whose last calls are still out.
        count_.fetch_sub(1, std::memory_order_relaxed);
        return 0;
    }

    Ref find(uint32_t h) const {
        if (h == 0) return {};
        const uint32_t walk = longestWalk_.load(std::memory_order_acquire);
        for (uint32_t step = 0; step <= walk; ++step) {
            Slot& slot = slotAt(h, step);
            uint64_t s = slot.state.load(std::memory_order_acquire);
            if ((s >> 32) != h) continue;
            do {
                if ((s >> 32) != h || (s & kRemoved)) return {};
            } while (!slot.state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                                       std::memory_order_acquire));
            return Ref(&slot);
        }
        return {};
    }

    // Takes h out of the table; of several threads removing it, one gets the
    // object and the others null.
    std::shared_ptr<T> remove(uint32_t h) {
        Ref ref = find(h);
        if (!ref) return nullptr;
        uint64_t s = ref.slot_->state.load(std::memory_order_acquire);
        do {
            if (s & kRemoved) return nullptr;
        } while (!ref.slot_->state.compare_exchange_weak(s, s | kRemoved, std::memory_order_acq_rel,
                                                         std::memory_order_acquire));
        count_.fetch_sub(1, std::memory_order_relaxed);
        return ref.share();
    }

    size_t size() const { return count_.load(std::memory_order_relaxed); }

  private:
    // h is in the table (live, or removed with pins still out).
    bool holds(uint32_t h) const {
        const uint32_t walk = longestWalk_.load(std::memory_order_acquire);
        for (uint32_t step = 0; step <= walk; ++step)
            if ((slotAt(h, step).state.load(std::memory_order_acquire) >> 32) == h) return true;
        return false;
    }

    mutable Slot slots_[kSlots];
    std::atomic<size_t> count_{0};
    std::atomic<uint32_t> longestWalk_{0}; // the most steps past its home any add has taken
};

// ---- Errors -------------------------------------------------------------
APIRET fromErrno(int err); // an errno of a request on an open device (errors.cpp)
APIRET openErrno(int err); // an errno of open/connect/stat

// ---- Waiting on descriptors --------------------------------------------
enum class WaitResult { Ready, Timeout, Woken, Error };
// Polls fd for events, also waking when wakeFd (an eventfd; -1 for none)
// is signalled. timeoutMs < 0 waits without limit. EINTR is retried with
// the remaining time.
WaitResult waitFd(int fd, short events, int timeoutMs, int wakeFd, short* revents = nullptr);

// Reads and writes on a non-blocking descriptor (fd_io.cpp). A read returns
// once it has count bytes (AllOrTimeout) or any bytes (AnyOrTimeout), or
// when timeoutMs (< 0: no limit) has passed; NoWait takes what is there. A
// write delivers everything unless timeoutMs passes. Both stop with
// ERROR_INVALID_HANDLE when wakeFd signals that the handle was closed.
// On a tty, a read that finds the end of the stream means the line was hung
// up, which is an error; on a socket or other device it is the peer's end.
enum class ReadMode { AllOrTimeout, AnyOrTimeout, NoWait };
enum class FdKind { Tty, Socket, Plain };
APIRET fdRead(int fd, void* buffer, uint32_t count, uint32_t* done, int wakeFd, ReadMode mode,
              int timeoutMs, FdKind kind);
APIRET fdWrite(int fd, const void* buffer, uint32_t count, uint32_t* done, int wakeFd,
               int timeoutMs, FdKind kind);

// ---- Devices behind file handles ---------------------------------------
// One Device object per open handle. close() is called exactly once, when
// no call is in flight on the handle any more.
class Device {
  public:
    virtual ~Device() = default;
    virtual APIRET read(void* buffer, uint32_t count, uint32_t* done, int wakeFd) = 0;
    virtual APIRET write(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) = 0;
    virtual APIRET ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax,
                         void* data, uint32_t dataMax);
    virtual APIRET peek(void* buffer, uint32_t size, uint32_t* bytesRead, AVAILDATA* avail,
                        uint32_t* state);
    virtual void close() = 0;
    // What the device is (OS_DEVICE_TTY, ...), for OsQueryDeviceKind.
    virtual uint32_t kind() const = 0;
    // The descriptor an event loop may watch (-1: none); valid until close().
    virtual int descriptor() const { return -1; }
    // What OsWaitReadable polls for input: the descriptor itself, or a
    // readiness signal of a device that has none.
    virtual int readinessDescriptor() const { return descriptor(); }
    // True when the device has gone (hung up, unplugged, its peer or server
    // gone) and nothing it sent is left to read. The default asks peek():
    // a pipe or network port that reports NP_STATE_CLOSING; a device that
    // cannot peek never ends.
    virtual bool hasEnded();
};

// The per-handle marks of OsWaitReadable (readiness.cpp): "a read delivered
// bytes", and "the device has gone". Reads set the first with one atomic
// step; only while a wait is sleeping does setting it also signal an
// eventfd, made at the first wait. The second, once set, stays set.
class ReadMark {
  public:
    ReadMark() = default;
    ~ReadMark();
    ReadMark(const ReadMark&) = delete;
    ReadMark& operator=(const ReadMark&) = delete;

    void noteDelivered();
    APIRET wait(HFILE handle, Device& device, int wakeFd, uint32_t timeoutMs);

    bool gone() const { return gone_.load(std::memory_order_acquire); }
    // Sets the gone mark when the device has ended (Device::hasEnded), or at
    // once when known is true; the thread that sets it traces the moment,
    // naming how it was seen. True when the mark is set.
    bool noteIfGone(HFILE handle, Device& device, const char* seenBy, bool known = false);

  private:
    bool take(); // clears the mark; true when it was set
    int signalFd();

    std::atomic<bool> gone_{false};
    std::atomic<bool> set_{false};
    std::atomic<int> waiters_{0};
    std::atomic<int> fd_{-1};
};

// Runs fn on the open handle's device while counting as a call in flight
// (handles.cpp); ERROR_INVALID_HANDLE when the handle is not open.
APIRET withOpenDevice(HFILE handle,
                      const std::function<APIRET(Device&, int wakeFd, ReadMark&)>& fn);

// Registers an opened device under a fresh handle (0 when none can be had).
HFILE addFile(std::unique_ptr<Device> device, uint32_t accessMode);
size_t openFileCount();

// A device on one descriptor of its own (a tty, a socket, a plain character
// device, fd_io.cpp): descriptor() is it and close() closes it; reads and
// writes go through fdRead and fdWrite as its FdKind says. Unless a kind
// bounds them, a read waits for input and a write delivers everything,
// without limit (DosClose ends either).
class DescriptorDevice : public Device {
  public:
    DescriptorDevice(int fd, FdKind fdKind) : fd_(fd), fdKind_(fdKind) {}
    APIRET read(void* buffer, uint32_t count, uint32_t* done, int wakeFd) override {
        return readFd(buffer, count, done, wakeFd, ReadMode::AnyOrTimeout, -1);
    }
    APIRET write(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) override {
        return writeFd(buffer, count, done, wakeFd, -1);
    }
    void close() override;
    int descriptor() const override { return fd_; }

  protected:
    APIRET readFd(void* buffer, uint32_t count, uint32_t* done, int wakeFd, ReadMode mode,
                  int timeoutMs) {
        return fdRead(fd_, buffer, count, done, wakeFd, mode, timeoutMs, fdKind_);
    }
    APIRET writeFd(const void* buffer, uint32_t count, uint32_t* done, int wakeFd, int timeoutMs) {
        return fdWrite(fd_, buffer, count, done, wakeFd, timeoutMs, fdKind_);
    }

    int fd_;

  private:
    const FdKind fdKind_;
};

// An in-process driver's registration (in_process.cpp): alive while the name is
// registered or a handle is open on it.
struct DriverRegistration {
    OsDriver ops;
    void* device;
    ~DriverRegistration();
};

// Device constructors, one per kind: openTty (tty.cpp), openCharDevice
// (char_device.cpp), connectSocket (socket_pipe.cpp), openDriver
// (in_process.cpp); openNetwork is in network.h. Those given an fd take it
// over and close it on failure.
APIRET openTty(int fd, uint32_t access, std::unique_ptr<Device>& out);
// Kernel descriptors kept open between handles (tty.cpp). A hold on a device
// number keeps the descriptor of its last handle to close; the next open of
// the device with the same access takes that descriptor over (true, rc set)
// instead of opening the device again. Hold ids are never 0.
uint32_t holdTty(dev_t rdev);
void releaseTtyHold(uint32_t hold);
bool adoptHeldTty(dev_t rdev, uint32_t access, std::unique_ptr<Device>& out, APIRET& rc);
APIRET openCharDevice(int fd, std::unique_ptr<Device>& out);
APIRET connectSocket(const std::string& path, std::unique_ptr<Device>& out);
APIRET openDriver(std::shared_ptr<DriverRegistration> driver, std::unique_ptr<Device>& out);

// ---- Names --------------------------------------------------------------
// What a name stands for once it has been resolved.
struct ResolvedName {
    std::string path;                           // a path in the file system, or
    std::shared_ptr<DriverRegistration> driver; // an in-process device
    bool isPipe = false;                        // a \PIPE\ name: a socket under pipeDir
    std::string pipeDir;                        // the pipe directory, for isPipe
    std::vector<std::string> pipeParts;         // the name's components under it
};
APIRET resolveName(const char* name, ResolvedName& out);

// Pipe names (socket_pipe.cpp): the one place where a \PIPE\ name becomes a socket.
// resolvePipeName splits rest (the name after the prefix) under the pipe
// directory; a ".." component gives ERROR_INVALID_NAME. openPipeName walks
// the components without following symbolic links, through directories the
// effective user (or root) owns and no one else may write, and connects to
// the socket at the end.
APIRET resolvePipeName(const char* rest, ResolvedName& out);
APIRET openPipeName(const ResolvedName& target, std::unique_ptr<Device>& out);

// Why the calling thread's last open was refused (open.cpp). refuse records
// the reason and gives rc; every open starts by clearing it.
APIRET refuse(APIRET rc, const std::string& reason);
void clearRefusal();
// The in-process device table (device_table.cpp). key is a normalised name.
std::string normaliseDeviceName(const std::string& name);
bool lookupRegistered(const std::string& key, ResolvedName& out);
// n of a COMn name (any case, n >= 1).
bool comNumber(const std::string& name, unsigned long& n);

// ---- Tracing (trace.cpp) ----------------------------------------------------
// The entry points DosOpen, DosClose, DosRead, DosWrite and DosDevIOCtl begin
// with `if (tracing()) return traceX(...)`; off, that is one relaxed load.
extern std::atomic<bool> traceActive;
bool traceOutermostCall();
inline bool tracing() {
    return traceActive.load(std::memory_order_relaxed) && traceOutermostCall();
}
APIRET traceOpen(const char* name, HFILE* handle, uint32_t* action, uint32_t openFlags,
                 uint32_t openMode);
APIRET traceClose(HFILE handle);
APIRET traceRead(HFILE handle, void* buffer, uint32_t count, uint32_t* done);
APIRET traceWrite(HFILE handle, const void* buffer, uint32_t count, uint32_t* done);
// One line of a network port's wire (Com Port Control commands and their
// outcome, negotiation changes); callers test traceActive first.
void traceNetwork(const std::string& line);
APIRET traceIoctl(HFILE handle, uint32_t category, uint32_t function, void* param,
                  uint32_t paramMax, uint32_t* paramLen, void* data, uint32_t dataMax,
                  uint32_t* dataLen);
// One line at the moment a handle's device is found gone (while tracing).
void traceGone(HFILE handle, const char* seenBy);

// ---- Threads -------------------------------------------------------------
// Every service entry point calls this: a thread of this layer that has
// been suspended parks here until resumed, unless it is inside the critical
// section or owns a mutex semaphore.
void suspensionPoint();
// Held-lock depth of the calling thread (no parking while above zero).
void enterHeldLock();
void leaveHeldLock();
size_t liveThreadCount();
size_t semaphoreCount();
// Releases whatever critical-section entries the calling thread still holds
// (a thread that ends inside it must not block everyone else).
void releaseCritSecOfEndingThread();

} // namespace os::detail
