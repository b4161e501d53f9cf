// A serial device (tty) behind a file handle. Its termios code lives in
// tty.cpp and tty_requests.cpp, which use the kernel's termios2 (any bit rate)
// and so must not include <termios.h>; this header includes neither.
#pragma once

#include "driver_model/driver_model.h"

#include "io/fd_io.h"

#include <array>
#include <atomic>
#include <memory>
#include <sys/types.h>

namespace os::detail {

// What the process keeps per tty device (by st_rdev) while it holds any
// handle on it: the termios found at the first open, put back at the last
// close, the transmit-break state, and whether output went out since a close
// last waited for the transmitter.
struct TtyShared {
    dev_t rdev = 0;
    int openCount = 0; // guarded by the tty registry's lock, as are the next two
    int heldFd = -1;   // the kernel descriptor a hold keeps while no handle has it
    uint32_t heldAccess = 0;
    std::array<unsigned char, 64> savedTermios{};
    std::atomic<bool> breakOn{false};
    std::atomic<bool> sentSinceWait{false}; // written since the last close waited for it

    // A pseudo-terminal frames no characters and always shows 8 bits, no
    // parity. The line control last set on one is kept and reported while
    // termios still shows what that set left; any other tty reports what
    // the kernel holds, so a setting its driver refused shows as refused.
    bool pseudoTerminal = false;
    std::mutex lineMutex;
    bool lineKept = false;
    LINECONTROL keptLine{};
    unsigned keptCflag = 0; // the line bits of c_cflag right after that set
};

// Reads and writes bounded by the handle's control block; the close may
// leave the descriptor to a hold, or put back what raw mode changed.
class TtyDevice final : public DescriptorDevice, public SerialPort {
  public:
    TtyDevice(int fd, uint32_t access, std::shared_ptr<TtyShared> shared)
        : DescriptorDevice(fd, FdKind::Tty), access_(access), shared_(std::move(shared)) {}
    APIRET read(void* buffer, uint32_t count, uint32_t* done, int wakeFd) override;
    APIRET write(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) override;
    APIRET ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax, void* data,
                 uint32_t dataMax) override;
    void close() override;
    void wakeBlockedCalls() override;
    uint32_t kind() const override { return OS_DEVICE_TTY; }
    // Hung up (a USB adapter unplugged, the far side of a pty closed) with
    // nothing left in the line discipline to read.
    bool hasEnded() override;

  private:
    // A write with no time-out, as the kernel's blocking write makes it.
    APIRET writeBlocking(const void* buffer, uint32_t count, uint32_t* done, int wakeFd);
    int blockingDescriptor();

    // tty_requests.cpp: the serial core's operations on termios
    static const SerialOps kOps;
    APIRET setLineControl(const LINECONTROL& line);
    APIRET getLineControl(LINECONTROL& line);
    APIRET setBitRate(uint32_t rate);
    APIRET getBitRate(uint32_t& rate, BitRateRange& range);
    APIRET setDcb(const DCBINFO& block);
    APIRET setModemLines(LineChange change);
    APIRET getModemInputs(uint8_t& inputs);
    APIRET setBreak(bool on);
    APIRET getInQueueCount(size_t& waiting);
    APIRET flush(SerialQueue queue);
    DCBINFO currentDcb(); // the stored block, or one derived from termios
    DCBINFO timeouts();   // the stored block, or the defaults (no termios read)

    uint32_t access_;
    std::shared_ptr<TtyShared> shared_;
    std::mutex dcbMutex_;
    bool haveDcb_ = false; // a block was set on this handle
    DCBINFO dcb_{};

    // A second open file description of the same tty, without O_NONBLOCK,
    // for writes with no time-out: opened at the first such write (-1: not
    // yet; -2: the tty cannot be opened again, so those writes poll).
    std::mutex blockingMutex_;
    std::atomic<int> blockingFd_{-1};
    std::atomic<int> blockingWriters_{0};
    std::atomic<bool> closing_{false};
};

} // namespace os::detail
