// Class-level tests on whatever port the environment names: COMPORT_TEST_TTY
// (e.g. /dev/ttyS1, the 16550A inside the real-driver tier's guest), else a
// fresh pseudo-terminal. The object opens it as COM5 at the test's request;
// the test keeps a descriptor of its own on the device to look at the line
// (termios, modem lines) and, on an 8250 with I/O ports, reads the UART's
// registers through /dev/port.
#pragma once

#include "port_fixture.h"

#include <cstdlib>
#include <fcntl.h>
#include <linux/serial.h>
#include <optional>
#include <string>
#include <unistd.h>

// The 8250's auxiliary outputs and its internal loopback, as the kernel's
// <asm-generic/termios.h> has them (glibc's headers leave them out).
#ifndef TIOCM_OUT1
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000
#endif

namespace porttest {

class RealPortTest : public PortTest {
  protected:
    static constexpr int kPort = 5;

    void SetUp() override {
        PortTest::SetUp();
        const char* tty = std::getenv("COMPORT_TEST_TTY");
        if (tty && *tty) {
            path_ = tty;
        } else {
            pty_ = std::make_unique<testsupport::PtyPair>();
            path_ = pty_->slavePath();
        }
        OsRegisterDevicePath("COM5", path_.c_str());
        side_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(side_, 0) << path_;
        serial_struct ss{};
        if (!pty_ && ioctl(side_, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN) {
            baudBase_ = ss.baud_base;
            if (ss.io_type == SERIAL_IO_PORT && ss.port != 0) ioBase_ = static_cast<off_t>(ss.port);
        }
        init();
    }
    void TearDown() override {
        PortTest::TearDown();
        if (side_ >= 0) {
            if (!pty_) {
                int loop = TIOCM_LOOP;
                ioctl(side_, TIOCMBIC, &loop); // the next user finds the line as it was
            }
            ::close(side_);
        }
        OsRegisterDevicePath("COM5", nullptr);
    }

    void openPort(uint32_t rate = 115200, int32_t parity = 0, int32_t dataBits = 8,
                  int32_t stop = 1) {
        ComPort_SetComPortInfo(port, kPort, rate, parity, dataBits, stop, "");
        ASSERT_EQ(ComPort_IsOpen(port), kPort) << path_;
    }

    bool onPty() const { return pty_ != nullptr; }
    int side() const { return side_; }
    const std::string& devicePath() const { return path_; }
    // The UART clock's top rate (TIOCGSERIAL's baud_base), 0 when not a UART.
    int baudBase() const { return baudBase_; }

    termios line() const {
        termios t{};
        tcgetattr(side_, &t);
        return t;
    }
    // TIOCMGET on the test's own descriptor; nullopt where the driver has no
    // modem lines (a pty).
    std::optional<int> modemBits() const {
        int bits = 0;
        if (ioctl(side_, TIOCMGET, &bits) != 0) return std::nullopt;
        return bits;
    }
    bool setModemBits(int bits, bool on) const {
        return ioctl(side_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
    }
    // Sets the UART's internal loopback and probes that it joins the lines:
    // DSR must follow DTR both ways (a driver may take TIOCM_LOOP for a UART
    // that does not loop back, as QEMU's PL011). Empty when it does, else
    // why not; DTR is left as it was.
    std::string loopbackMissing() const {
        if (!setModemBits(TIOCM_LOOP, true)) return path_ + " has no internal loopback";
        const auto before = modemBits();
        if (!before) return path_ + " has no modem lines";
        std::string missing;
        for (bool dtr : {!(*before & TIOCM_DTR), bool(*before & TIOCM_DTR)}) {
            const auto bits = setModemBits(TIOCM_DTR, dtr) ? modemBits() : std::nullopt;
            if (!bits || bool(*bits & TIOCM_DSR) != dtr)
                missing = path_ + " takes TIOCM_LOOP, but its DSR does not follow DTR: " +
                          "no loopback behind it";
        }
        return missing;
    }

    // The UART's registers, read without opening the port; nullopt when the
    // device is no 8250 on I/O ports or /dev/port cannot be read (not root).
    enum Register { LCR = 3, MCR = 4, LSR = 5, MSR = 6 };
    std::optional<uint8_t> uartRegister(int reg) const {
        if (!ioBase_) return std::nullopt;
        int fd = ::open("/dev/port", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        uint8_t v = 0;
        ssize_t n = pread(fd, &v, 1, *ioBase_ + reg);
        ::close(fd);
        if (n != 1) return std::nullopt;
        return v;
    }
    // The divisor latch, through LCR.DLAB set for the moment of the read
    // (only while the port is idle).
    std::optional<uint16_t> uartDivisor() const {
        if (!ioBase_) return std::nullopt;
        int fd = ::open("/dev/port", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        uint8_t lcr = 0, dll = 0, dlm = 0;
        bool good = pread(fd, &lcr, 1, *ioBase_ + LCR) == 1;
        const uint8_t dlab = lcr | 0x80;
        good = good && pwrite(fd, &dlab, 1, *ioBase_ + LCR) == 1;
        good = good && pread(fd, &dll, 1, *ioBase_) == 1 && pread(fd, &dlm, 1, *ioBase_ + 1) == 1;
        good = pwrite(fd, &lcr, 1, *ioBase_ + LCR) == 1 && good;
        ::close(fd);
        if (!good) return std::nullopt;
        return static_cast<uint16_t>(dlm << 8 | dll);
    }

  private:
    std::string path_;
    std::unique_ptr<testsupport::PtyPair> pty_;
    int side_ = -1;
    int baudBase_ = 0;
    std::optional<off_t> ioBase_; // the UART's first I/O port, an offset in /dev/port
};

} // namespace porttest
