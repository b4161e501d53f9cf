// Waiting on, reading and writing a non-blocking descriptor, and the device
// that owns one descriptor (fd_io.cpp).
#pragma once

#include "driver_model/driver_model.h"
#include "io/device.h"
#include "os_services.h"

#include <cstdint>

namespace os::detail {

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
enum class FdKind { Tty, Socket, Plain };
APIRET fdRead(int fd, void* buffer, uint32_t count, uint32_t* done, int wakeFd, ReadMode mode,
              int timeoutMs, FdKind kind);
APIRET fdWrite(int fd, const void* buffer, uint32_t count, uint32_t* done, int wakeFd,
               int timeoutMs, FdKind kind);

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
    bool endShowsAsHangUp() const override { return true; }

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

} // namespace os::detail
