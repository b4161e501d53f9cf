// The serial driver requests on a tty, through termios2 and the modem-line
// ioctls.
//
// Line control: 5 to 8 data bits; parity none, odd, even, mark and space
// (CMSPAR); one or two stop bits. 1.5 stop bits exist on a UART only as the
// long stop of 5-bit characters, which Linux sets with CSTOPB: so 1.5 is
// accepted with 5 data bits only, and 2 stop bits with 6 to 8. A device that
// keeps only part of the setting (a pseudo-terminal always shows 8 bits and
// no parity) reports the setting made, as long as its termios still shows
// what that set left.
//
// Bit rates: any rate from 50 to 4000000 that the device takes, including
// non-standard ones (BOTHER); a rate the driver cannot come within 3% of is
// refused and the old rate kept.
//
// Device control block: CTS output and RTS input handshaking map to CRTSCTS,
// automatic transmit and receive flow control to IXON and IXOFF, the XON and
// XOFF characters to VSTART and VSTOP, DTR and RTS control to the modem
// lines (where the device has them). What Linux has no setting for
// (timeouts, replacement characters, the other bits) is kept per handle, and
// a get returns exactly the block the last set stored; before any set it
// reports a block derived from termios with the defaults below.
#include "tty.h"

#include <asm/termbits.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>

namespace os::detail {

namespace {

constexpr uint16_t kReceiveQueueSize = 4096; // the size of the kernel's tty read buffer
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

bool wantsHardwareHandshake(const DCBINFO& d) {
    return (d.fbCtlHndShake & MODE_CTS_HANDSHAKE) ||
           (d.fbFlowReplace & MODE_TRANSMIT_TOGGLE) == MODE_RTS_HANDSHAKE;
}

} // namespace

APIRET TtyDevice::ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax,
                        void* data, uint32_t dataMax) {
    if (APIRET rc = checkPackets(category, function, param, paramMax, data, dataMax)) return rc;
    auto* p = static_cast<const uint8_t*>(param);
    auto* d = static_cast<uint8_t*>(data);
    if (category == IOCTL_GENERAL)
        return flush(function == DEV_FLUSHINPUT ? TCIFLUSH : TCOFLUSH, d);
    switch (function) {
    case ASYNC_SETLINECTRL:
        return setLineControl(p);
    case ASYNC_EXTSETBAUDRATE:
        return setBitRate(p);
    case ASYNC_SETBREAKOFF:
        return setBreak(false, d);
    case ASYNC_SETMODEMCTRL:
        return setModemControl(p, d);
    case ASYNC_STARTTRANSMIT:
        return ::ioctl(fd_, TCXONC, TCOON) == 0 ? APIRET{NO_ERROR} : fromErrno(errno);
    case ASYNC_SETBREAKON:
        return setBreak(true, d);
    case ASYNC_SETDCBINFO:
        return setDcb(p);
    case ASYNC_GETLINECTRL:
        return getLineControl(d);
    case ASYNC_EXTGETBAUDRATE:
        return getBitRate(d);
    case ASYNC_GETCOMMSTATUS:
        // Linux does not tell whether output is held by a received XOFF.
        d[0] = 0;
        return NO_ERROR;
    case ASYNC_GETMODEMINPUT:
        return getModemInput(d);
    case ASYNC_GETINQUECOUNT:
        return getInQueueCount(d);
    case ASYNC_GETDCBINFO:
        return getDcb(d);
    default:
        return ERROR_NOT_SUPPORTED;
    }
}

APIRET TtyDevice::setLineControl(const uint8_t* p) {
    if (APIRET rc = checkLineControl(p)) return rc;
    termios2 t{};
    if (APIRET rc = getTermios(fd_, t)) return rc;
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t.c_cflag |= sizes[p[0] - 5];
    switch (p[1]) {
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
    if (p[2] != STOPBITS_1) t.c_cflag |= CSTOPB;
    if (APIRET rc = setTermios(fd_, t)) return rc;

    termios2 now{};
    bool partly =
        getTermios(fd_, now) == NO_ERROR && (now.c_cflag & kLineBits) != (t.c_cflag & kLineBits);
    std::lock_guard lock(shared_->lineMutex);
    shared_->lineKept = partly;
    if (partly) {
        std::memcpy(shared_->keptLine, p, 3);
        shared_->keptCflag = now.c_cflag & kLineBits;
    }
    return NO_ERROR;
}

APIRET TtyDevice::getLineControl(uint8_t* d) {
    termios2 t{};
    if (APIRET rc = getTermios(fd_, t)) return rc;
    tcflag_t size = t.c_cflag & CSIZE;
    uint8_t dataBits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    uint8_t parity = PARITY_NONE;
    if (t.c_cflag & PARENB) {
        bool odd = t.c_cflag & PARODD;
        parity = (t.c_cflag & CMSPAR) ? (odd ? PARITY_MARK : PARITY_SPACE)
                                      : (odd ? PARITY_ODD : PARITY_EVEN);
    }
    uint8_t stop = !(t.c_cflag & CSTOPB) ? STOPBITS_1 : dataBits == 5 ? STOPBITS_1_5 : STOPBITS_2;
    d[0] = dataBits;
    d[1] = parity;
    d[2] = stop;
    {
        std::lock_guard lock(shared_->lineMutex);
        if (shared_->lineKept && (t.c_cflag & kLineBits) == shared_->keptCflag)
            std::memcpy(d, shared_->keptLine, 3);
    }
    d[3] = shared_->breakOn.load() ? 1 : 0;
    return NO_ERROR;
}

APIRET TtyDevice::setBitRate(const uint8_t* p) {
    uint32_t rate = getLe32(p);
    if (p[4] != 0 || rate < kMinBitRate || rate > kMaxBitRate) return ERROR_INVALID_PARAMETER;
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
        std::llabs(static_cast<long long>(now.c_ospeed) - rate) * 100 > 3LL * rate) {
        setTermios(fd_, before);
        return ERROR_INVALID_PARAMETER;
    }
    return NO_ERROR;
}

APIRET TtyDevice::getBitRate(uint8_t* d) {
    termios2 t{};
    if (APIRET rc = getTermios(fd_, t)) return rc;
    fillBitRatePacket(d, t.c_ospeed);
    return NO_ERROR;
}

APIRET TtyDevice::setDcb(const uint8_t* p) {
    DCBINFO block = dcbFromBytes(p);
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

    // DTR and RTS as the block asks, where the device has modem lines.
    bool dtrOff = (block.fbCtlHndShake & 0x03) == 0;
    modemLines(fd_, dtrOff ? TIOCMBIC : TIOCMBIS, TIOCM_DTR);
    uint8_t rtsMode = block.fbFlowReplace & MODE_TRANSMIT_TOGGLE;
    if (rtsMode == 0) modemLines(fd_, TIOCMBIC, TIOCM_RTS);
    if (rtsMode == MODE_RTS_CONTROL || rtsMode == MODE_TRANSMIT_TOGGLE)
        modemLines(fd_, TIOCMBIS, TIOCM_RTS);

    std::lock_guard lock(dcbMutex_);
    dcb_ = block;
    haveDcb_ = true;
    return NO_ERROR;
}

DCBINFO TtyDevice::timeouts() {
    std::lock_guard lock(dcbMutex_);
    return haveDcb_ ? dcb_ : defaultDcb();
}

DCBINFO TtyDevice::currentDcb() {
    {
        std::lock_guard lock(dcbMutex_);
        if (haveDcb_) return dcb_;
    }
    DCBINFO d = timeouts();
    termios2 t{};
    if (getTermios(fd_, t) == NO_ERROR) {
        if (t.c_cflag & CRTSCTS) {
            d.fbCtlHndShake |= MODE_CTS_HANDSHAKE;
            d.fbFlowReplace = MODE_RTS_HANDSHAKE;
        }
        if (t.c_iflag & IXON) d.fbFlowReplace |= MODE_AUTO_TRANSMIT;
        if (t.c_iflag & IXOFF) d.fbFlowReplace |= MODE_AUTO_RECEIVE;
        d.bXONChar = t.c_cc[VSTART];
        d.bXOFFChar = t.c_cc[VSTOP];
    }
    return d;
}

APIRET TtyDevice::getDcb(uint8_t* d) {
    dcbToBytes(currentDcb(), d);
    return NO_ERROR;
}

APIRET TtyDevice::setModemControl(const uint8_t* p, uint8_t* d) {
    uint8_t raise = p[0] & (DTR_ON | RTS_ON);
    uint8_t lower = ~p[1] & (DTR_ON | RTS_ON);
    if (raise & lower) return ERROR_INVALID_PARAMETER; // one line both raised and lowered
    int current = 0;
    if (::ioctl(fd_, TIOCMGET, &current) != 0) return fromErrno(errno);
    auto bits = [](uint8_t m) {
        return ((m & DTR_ON) ? TIOCM_DTR : 0) | ((m & RTS_ON) ? TIOCM_RTS : 0);
    };
    if (raise)
        if (int err = modemLines(fd_, TIOCMBIS, bits(raise))) return fromErrno(err);
    if (lower)
        if (int err = modemLines(fd_, TIOCMBIC, bits(lower))) return fromErrno(err);
    putLe16(d, 0); // COM error word: Linux reports line errors in-band or not at all
    return NO_ERROR;
}

APIRET TtyDevice::getModemInput(uint8_t* d) {
    int lines = 0;
    if (::ioctl(fd_, TIOCMGET, &lines) != 0) return fromErrno(errno);
    d[0] = static_cast<uint8_t>(
        ((lines & TIOCM_CTS) ? CTS_ON : 0) | ((lines & TIOCM_DSR) ? DSR_ON : 0) |
        ((lines & TIOCM_RI) ? RI_ON : 0) | ((lines & TIOCM_CD) ? DCD_ON : 0));
    return NO_ERROR;
}

APIRET TtyDevice::setBreak(bool on, uint8_t* d) {
    if (::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) != 0) return fromErrno(errno);
    shared_->breakOn.store(on);
    putLe16(d, 0);
    return NO_ERROR;
}

APIRET TtyDevice::getInQueueCount(uint8_t* d) {
    int waiting = 0;
    if (::ioctl(fd_, TIOCINQ, &waiting) != 0) return fromErrno(errno);
    putLe16(d, static_cast<uint16_t>(waiting < 0 ? 0 : waiting > 0xFFFF ? 0xFFFF : waiting));
    putLe16(d + 2, kReceiveQueueSize);
    return NO_ERROR;
}

APIRET TtyDevice::flush(int queue, uint8_t* d) {
    if (::ioctl(fd_, TCFLSH, queue) != 0) return fromErrno(errno);
    d[0] = 0;
    return NO_ERROR;
}

} // namespace os::detail
