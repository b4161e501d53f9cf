// What the sources of the services layer share with one another. Not
// installed and not seen by clients.
#pragma once

#include "os_services.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace os {
class VirtualSerialDevice;
}

namespace os::detail {

// ---- Handles ------------------------------------------------------------
// One counter for every kind of handle, so a value is never issued twice in
// the process, not even for a different kind of object.
uint32_t nextHandleValue();

// A table of handle -> shared object. Lookups hand out a shared_ptr, so an
// object stays alive while a call that found it is still using it.
template <typename T>
class HandleTable {
  public:
    uint32_t add(std::shared_ptr<T> object) {
        uint32_t h = nextHandleValue();
        if (h == 0) return 0;
        std::lock_guard lock(mutex_);
        map_.emplace(h, std::move(object));
        return h;
    }
    std::shared_ptr<T> find(uint32_t h) const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(h);
        return it == map_.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> remove(uint32_t h) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(h);
        if (it == map_.end()) return nullptr;
        auto object = std::move(it->second);
        map_.erase(it);
        return object;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<T>> map_;
};

// ---- Errors -------------------------------------------------------------
APIRET fromErrno(int err); // an errno of a request on an open device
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
};

// Registers an opened device under a fresh handle (0 when none can be had).
HFILE addFile(std::unique_ptr<Device> device, uint32_t accessMode);
size_t openFileCount();

// Device constructors, one per kind (tty.cpp, pipe.cpp, virtual_serial.cpp).
// Each takes over fd and closes it on failure.
APIRET openTty(int fd, std::unique_ptr<Device>& out);
APIRET openCharDevice(int fd, std::unique_ptr<Device>& out);
APIRET connectSocket(const std::string& path, std::unique_ptr<Device>& out);
APIRET openVirtual(std::shared_ptr<VirtualSerialDevice> device, std::unique_ptr<Device>& out);

// ---- Names --------------------------------------------------------------
// What a name stands for once it has been resolved.
struct ResolvedName {
    std::string path;                            // a path in the file system, or
    std::shared_ptr<VirtualSerialDevice> device; // an in-process device
    bool isPipe = false;                         // a \PIPE\ name: must be a socket
};
APIRET resolveName(const char* name, ResolvedName& out);
// The in-process device table (device_table.cpp). key is a normalised name.
std::string normaliseDeviceName(const std::string& name);
bool lookupRegistered(const std::string& key, ResolvedName& out);
// n of a COMn name (any case, n >= 1).
bool comNumber(const std::string& name, unsigned long& n);

// ---- Packets of device requests ----------------------------------------
// Checks the packet lengths and pointers of a known request. Unknown
// requests give ERROR_NOT_SUPPORTED, wrong lengths ERROR_INVALID_PARAMETER.
APIRET checkPackets(uint32_t category, uint32_t function, const void* param, uint32_t paramMax,
                    const void* data, uint32_t dataMax);
// The parameter and data lengths a request uses (for paramLen/dataLen).
void packetLengths(uint32_t category, uint32_t function, uint32_t paramMax, uint32_t* paramLen,
                   uint32_t* dataLen);

// Line control and bit rate limits shared by every serial device.
enum : uint32_t { kMinBitRate = 50, kMaxBitRate = 4000000 };
APIRET checkLineControl(const uint8_t* param); // data bits, parity, stop bits
void fillBitRatePacket(uint8_t* data15, uint32_t current);
void putLe16(uint8_t* p, uint16_t v);
void putLe32(uint8_t* p, uint32_t v);
uint32_t getLe32(const uint8_t* p);
uint16_t getLe16(const uint8_t* p);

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
