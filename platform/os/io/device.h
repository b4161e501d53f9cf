// A device behind a file handle, and the per-handle read mark of
// OsWaitReadable.
#pragma once

#include "os_services.h"

#include <atomic>
#include <cstdint>

namespace os::detail {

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
    // DosClose, before it waits for the calls in flight: ends a call that
    // sleeps where the handle's close signal cannot reach (a blocking write
    // inside the kernel). Nothing by default.
    virtual void wakeBlockedCalls() {}
    // What the device is (OS_DEVICE_TTY, ...), for OsQueryDeviceKind.
    virtual uint32_t kind() const = 0;
    // The descriptor an event loop may watch (-1: none); valid until close().
    virtual int descriptor() const { return -1; }
    // What OsWaitReadable polls for input: the descriptor itself, or a
    // readiness signal of a device that has none.
    virtual int readinessDescriptor() const { return descriptor(); }
    // Whether poll() on readinessDescriptor() shows the device's end as
    // POLLHUP or POLLERR, as a descriptor does; when not (a readiness signal
    // of the device's own), a wait asks hasEnded() on every wake.
    virtual bool endShowsAsHangUp() const { return false; }
    // True when the device has gone (hung up, unplugged, its peer or server
    // gone) and nothing it sent is left to read. The default asks peek():
    // a pipe or network port that reports NP_STATE_CLOSING; a device that
    // cannot peek never ends.
    virtual bool hasEnded();
};

// The per-handle marks of OsWaitReadable (readiness.cpp): "bytes read from
// the handle wait in its owner's queue" (OsSetInputQueued), and "the device
// has gone". Setting the first is one atomic step; only while a wait is
// sleeping does setting it also signal an eventfd, made at the first wait.
// The second, once set, stays set.
class ReadMark {
  public:
    ReadMark() = default;
    ~ReadMark();
    ReadMark(const ReadMark&) = delete;
    ReadMark& operator=(const ReadMark&) = delete;

    void setQueued(bool queued);
    APIRET wait(HFILE handle, Device& device, int wakeFd, uint32_t timeoutMs);

    bool gone() const { return gone_.load(std::memory_order_acquire); }
    // Sets the gone mark when the device has ended (Device::hasEnded), or at
    // once when known is true; the thread that sets it traces the moment,
    // naming how it was seen. True when the mark is set.
    bool noteIfGone(HFILE handle, Device& device, const char* seenBy, bool known = false);

  private:
    bool queued() const { return set_.load(); }
    int signalFd();

    std::atomic<bool> gone_{false};
    std::atomic<bool> set_{false};
    std::atomic<int> waiters_{0};
    std::atomic<int> fd_{-1};
};

} // namespace os::detail
