// The serial driver requests on a tty, through termios2 and the modem-line
// ioctls.
//
// Line control: 5 to 8 data bits; parity none, odd, even, mark and space
// (CMSPAR; refused with ERROR_NOT_SUPPORTED by a driver that drops CMSPAR);
// one or two stop bits. 1.5 stop bits exist on a UART only as the
// long stop of 5-bit characters, which Linux sets with CSTOPB: so 1.5 is
// accepted with 5 data bits only, and 2 stop bits with 6 to 8. A
// pseudo-terminal, which always shows 8 bits and no parity, reports the
// setting made, as long as its termios still shows what that set left; a
// real driver reports what the kernel holds, so a size or parity it refused
// (an FTDI adapter takes no 6 data bits) shows as not taken.
//
// Bit rates: any rate the driver takes, standard or not (BOTHER): the
// kernel hands every rate to the driver, which writes back the rate it
// made. A rate it cannot come within OS_BITRATE_TOLERANCE_PERCENT of is refused and the old rate
// kept (an FTDI adapter tops out at 3000000, cdc_acm takes 6000000 and
// more); the rate read back is the one reported. The query gives a range
// only where the driver tells it: a UART's, from its base rate.
//
// Device control block: CTS output and RTS input handshaking map to CRTSCTS,
// automatic transmit and receive flow control to IXON and IXOFF, the XON and
// XOFF characters to VSTART and VSTOP, DTR and RTS control to the modem
// lines (where the device has them). What Linux has no setting for
// (timeouts, replacement characters, the other bits) is kept per handle, and
// a get returns exactly the block the last set stored; before any set it
// reports a block derived from termios and the driver model's defaults.
#include "tty.h"

#include "services/errors.h"

#include "driver_model/driver_model.h"

#include <asm/termbits.h>
#include <cerrno>
#include <cstdlib>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace os::detail {

namespace {

constexpr tcflag_t kLineBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

struct StandardRate {
    uint32_t rate;
    tcflag_t code;
};
constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

tcflag_t standardCode(uint32_t rate) {
    for (const auto& s : kStandardRates)
        if (s.rate == rate) return s.code;
    return BOTHER;
}

APIRET getTermios(int fd, termios2& t) {
    return ::ioctl(fd, TCGETS2, &t) == 0 ? APIRET{NO_ERROR} : fromErrno(errno);
}

APIRET setTermios(int fd, const termios2& t) {
    return ::ioctl(fd, TCSETS2, &t) == 0 ? APIRET{NO_ERROR} : fromErrno(errno);
}

// Modem lines where the device has them; a pseudo-terminal has none.
int modemLines(int fd, unsigned long request, int bits) {
    return ::ioctl(fd, request, &bits) == 0 ? 0 : errno;
}

int modemBits(uint8_t mask) {
    return ((mask & DTR_ON) ? TIOCM_DTR : 0) | ((mask & RTS_ON) ? TIOCM_RTS : 0);
}

// A UART's clock sets its fastest rate (the base rate, divisor 1) and its
// slowest (the largest divisor); its driver tells the base in TIOCGSERIAL.
// A USB adapter answers with no UART type, and its base (an FTDI's
// 24000000) is no rate it offers; a pseudo-terminal has no such request.
BitRateRange bitRateRange(int fd) {
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.type == PORT_UNKNOWN ||
        serial.baud_base <= 0)
        return kRangeNotKnown;
    constexpr uint32_t kLargestDivisor = 65535;
    const auto base = static_cast<uint32_t>(serial.baud_base);
    return {(base + kLargestDivisor - 1) / kLargestDivisor, base};
}

TtyDevice& tty(SerialPort& port) {
    return static_cast<TtyDevice&>(port);
}

} // namespace

// The operations a tty has: all of them, on termios and the modem ioctls.
const SerialOps TtyDevice::kOps{
    .rates = kAnyRate,
    .setLine = [](SerialPort& p, const LINECONTROL& line) { return tty(p).setLineControl(line); },
    .setBitRate = [](SerialPort& p, uint32_t rate) { return tty(p).setBitRate(rate); },
    .setBreak = [](SerialPort& p, bool on) { return tty(p).setBreak(on); },
    .setModemLines = [](SerialPort& p, LineChange change) { return tty(p).setModemLines(change); },
    .startTransmit =
        [](SerialPort& p) {
            return ::ioctl(tty(p).fd_, TCXONC, TCOON) == 0 ? APIRET{NO_ERROR} : fromErrno(errno);
        },
    .setDcb = [](SerialPort& p, const DCBINFO& dcb) { return tty(p).setDcb(dcb); },
    .getLine = [](SerialPort& p, LINECONTROL& line) { return tty(p).getLineControl(line); },
    .getBitRate = [](SerialPort& p, uint32_t& rate,
                     BitRateRange& range) { return tty(p).getBitRate(rate, range); },
    .getTransmitStatus =
        [](SerialPort&, uint8_t& status) {
            status = 0; // Linux does not tell whether output is held by a received XOFF.
            return APIRET{NO_ERROR};
        },
    .getModemInputs = [](SerialPort& p, uint8_t& inputs) { return tty(p).getModemInputs(inputs); },
    .getInQueueCount = [](SerialPort& p,
                          size_t& waiting) { return tty(p).getInQueueCount(waiting); },
    .getDcb =
        [](SerialPort& p, DCBINFO& dcb) {
            dcb = tty(p).currentDcb();
            return APIRET{NO_ERROR};
        },
    .flush = [](SerialPort& p, SerialQueue queue) { return tty(p).flush(queue); },
};

APIRET TtyDevice::ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax,
                        void* data, uint32_t dataMax) {
    return serialRequest(kOps, *this, category, function, param, paramMax, data, dataMax);
}

APIRET TtyDevice::setLineControl(const LINECONTROL& line) {
    termios2 t{};
    if (APIRET rc = getTermios(fd_, t)) return rc;
    const termios2 before = t;
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t.c_cflag |= sizes[line.bDataBits - 5];
    switch (line.bParity) {
    case PARITY_ODD:
        t.c_cflag |= PARENB | PARODD;
        break;
    case PARITY_EVEN:
        t.c_cflag |= PARENB;
        break;
    case PARITY_MARK:
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case PARITY_SPACE:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (line.bStopBits != STOPBITS_1) t.c_cflag |= CSTOPB;
    if (APIRET rc = setTermios(fd_, t)) return rc;

    termios2 now{};
    const bool readBack = getTermios(fd_, now) == NO_ERROR;
    // A driver without mark and space parity clears CMSPAR and keeps
    // PARENB, which would send odd or even parity instead: refused, and the
    // line put back as it was.
    const bool markOrSpace = line.bParity == PARITY_MARK || line.bParity == PARITY_SPACE;
    if (!shared_->pseudoTerminal && readBack && markOrSpace && (now.c_cflag & PARENB) &&
        !(now.c_cflag & CMSPAR)) {
        setTermios(fd_, before);
        return ERROR_NOT_SUPPORTED;
    }
    bool partly =
        shared_->pseudoTerminal && readBack && (now.c_cflag & kLineBits) != (t.c_cflag & kLineBits);
    std::lock_guard lock(shared_->lineMutex);
    shared_->lineKept = partly;
    if (partly) {
        shared_->keptLine = line;
        shared_->keptCflag = now.c_cflag & kLineBits;
    }
    return NO_ERROR;
}

APIRET TtyDevice::getLineControl(LINECONTROL& answer) {
    termios2 t{};
    if (APIRET rc = getTermios(fd_, t)) return rc;
    tcflag_t size = t.c_cflag & CSIZE;
    LINECONTROL line{};
    line.bDataBits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    line.bParity = PARITY_NONE;
    if (t.c_cflag & PARENB) {
        bool odd = t.c_cflag & PARODD;
        line.bParity = (t.c_cflag & CMSPAR) ? (odd ? PARITY_MARK : PARITY_SPACE)
                                            : (odd ? PARITY_ODD : PARITY_EVEN);
    }
    line.bStopBits = !(t.c_cflag & CSTOPB) ? STOPBITS_1
                     : line.bDataBits == 5 ? STOPBITS_1_5
                                           : STOPBITS_2;
    {
        std::lock_guard lock(shared_->lineMutex);
        if (shared_->lineKept && (t.c_cflag & kLineBits) == shared_->keptCflag)
            line = shared_->keptLine;
    }
    line.fTransBreak = shared_->breakOn.load() ? 1 : 0;
    answer = line;
    return NO_ERROR;
}

APIRET TtyDevice::setBitRate(uint32_t rate) {
    termios2 before{};
    if (APIRET rc = getTermios(fd_, before)) return rc;
    termios2 t = before;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT)); // input follows output
    t.c_cflag |= standardCode(rate);
    t.c_ospeed = rate;
    t.c_ispeed = rate;
    if (APIRET rc = setTermios(fd_, t)) return rc;
    // The driver writes back the rate it could make; refuse one it misses.
    termios2 now{};
    if (getTermios(fd_, now) == NO_ERROR &&
        std::llabs(static_cast<long long>(now.c_ospeed) - rate) * 100 >
            OS_BITRATE_TOLERANCE_PERCENT * 1LL * rate) {
        setTermios(fd_, before);
        return ERROR_INVALID_PARAMETER;
    }
    return NO_ERROR;
}

APIRET TtyDevice::getBitRate(uint32_t& rate, BitRateRange& range) {
    termios2 t{};
    if (APIRET rc = getTermios(fd_, t)) return rc;
    rate = t.c_ospeed;
    range = bitRateRange(fd_);
    return NO_ERROR;
}

APIRET TtyDevice::setDcb(const DCBINFO& block) {
    termios2 t{};
    if (APIRET rc = getTermios(fd_, t)) return rc;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (wantsHardwareHandshake(block)) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    if (block.fbFlowReplace & MODE_AUTO_TRANSMIT) t.c_iflag |= IXON;
    if (block.fbFlowReplace & MODE_AUTO_RECEIVE) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = block.bXONChar;
    t.c_cc[VSTOP] = block.bXOFFChar;
    if (APIRET rc = setTermios(fd_, t)) return rc;

    // DTR and RTS as the block asks, where the device has modem lines; under
    // RTS handshaking the kernel drives RTS.
    modemLines(fd_, dtrOf(block) ? TIOCMBIS : TIOCMBIC, TIOCM_DTR);
    RtsControl rts = rtsOf(block);
    if (rts == RtsControl::Off) modemLines(fd_, TIOCMBIC, TIOCM_RTS);
    if (rts == RtsControl::On || rts == RtsControl::Toggle) modemLines(fd_, TIOCMBIS, TIOCM_RTS);

    std::lock_guard lock(dcbMutex_);
    dcb_ = block;
    haveDcb_ = true;
    return NO_ERROR;
}

DCBINFO TtyDevice::timeouts() {
    std::lock_guard lock(dcbMutex_);
    return haveDcb_ ? dcb_ : kDefaultDcb;
}

DCBINFO TtyDevice::currentDcb() {
    {
        std::lock_guard lock(dcbMutex_);
        if (haveDcb_) return dcb_;
    }
    DCBINFO block = kDefaultDcb;
    termios2 t{};
    if (getTermios(fd_, t) == NO_ERROR) {
        if (t.c_cflag & CRTSCTS) {
            block.fbCtlHndShake |= MODE_CTS_HANDSHAKE;
            block.fbFlowReplace = MODE_RTS_HANDSHAKE;
        }
        if (t.c_iflag & IXON) block.fbFlowReplace |= MODE_AUTO_TRANSMIT;
        if (t.c_iflag & IXOFF) block.fbFlowReplace |= MODE_AUTO_RECEIVE;
        block.bXONChar = t.c_cc[VSTART];
        block.bXOFFChar = t.c_cc[VSTOP];
    }
    return block;
}

APIRET TtyDevice::setModemLines(LineChange change) {
    int current = 0;
    if (::ioctl(fd_, TIOCMGET, &current) != 0) return fromErrno(errno);
    if (change.raise)
        if (int err = modemLines(fd_, TIOCMBIS, modemBits(change.raise))) return fromErrno(err);
    if (change.lower)
        if (int err = modemLines(fd_, TIOCMBIC, modemBits(change.lower))) return fromErrno(err);
    return NO_ERROR;
}

APIRET TtyDevice::getModemInputs(uint8_t& answer) {
    int lines = 0;
    if (::ioctl(fd_, TIOCMGET, &lines) != 0) return fromErrno(errno);
    answer = static_cast<uint8_t>(
        ((lines & TIOCM_CTS) ? CTS_ON : 0) | ((lines & TIOCM_DSR) ? DSR_ON : 0) |
        ((lines & TIOCM_RI) ? RI_ON : 0) | ((lines & TIOCM_CD) ? DCD_ON : 0));
    return NO_ERROR;
}

APIRET TtyDevice::setBreak(bool on) {
    if (::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) != 0) return fromErrno(errno);
    shared_->breakOn.store(on);
    return NO_ERROR;
}

APIRET TtyDevice::getInQueueCount(size_t& answer) {
    // One request answers both "is anything there" and "how much": a
    // readiness check first would be a second call on every look.
    int waiting = 0;
    if (::ioctl(fd_, TIOCINQ, &waiting) != 0) return fromErrno(errno);
    answer = waiting < 0 ? 0 : static_cast<size_t>(waiting);
    return NO_ERROR;
}

APIRET TtyDevice::flush(SerialQueue queue) {
    if (::ioctl(fd_, TCFLSH, queue == SerialQueue::Input ? TCIFLUSH : TCOFLUSH) != 0)
        return fromErrno(errno);
    return NO_ERROR;
}

} // namespace os::detail
