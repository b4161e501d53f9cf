// The serial driver requests on a network port.
//
// RFC 2217: bit rate, data bits, parity and stop bits go out as SET-BAUDRATE,
// SET-DATASIZE, SET-PARITY and SET-STOPSIZE; DTR, RTS, break and the flow
// control of the device control block as SET-CONTROL (only what changed);
// the flushes as PURGE-DATA. The modem inputs are the last NOTIFY-MODEMSTATE
// of the server, so reading them costs no round trip; the transmit status
// shows the server's FLOWCONTROL-SUSPEND as a held transmission. The get
// requests report the server's last answer where it gave one, else what was
// set.
//
// Raw TCP carries data only: the line and modem-line requests succeed and
// change nothing on the wire, as on a pseudo-terminal; the modem inputs read
// CTS and DSR on and carrier while the connection stands.
#include "network.h"

namespace os::detail {

namespace {

using telnet::Answer;

constexpr uint8_t kRawLinesConnected = DCD_ON | DSR_ON | CTS_ON;
constexpr uint8_t kRawLinesClosed = DSR_ON | CTS_ON;
constexpr uint8_t kModemLineBits = 0xF0; // the lines; the low four bits are their changes

// Parity and stop bits: this layer's codes and RFC 2217's.
uint8_t parityToWire(uint8_t parity) {
    return static_cast<uint8_t>(parity + 1); // NONE ODD EVEN MARK SPACE are 1 to 5 there
}
uint8_t stopBitsToWire(uint8_t stop) {
    return stop == STOPBITS_1 ? 1 : stop == STOPBITS_2 ? 2 : 3;
}
bool parityFromWire(uint32_t wire, uint8_t& out) {
    if (wire < 1 || wire > 5) return false;
    out = static_cast<uint8_t>(wire - 1);
    return true;
}
bool stopBitsFromWire(uint32_t wire, uint8_t& out) {
    if (wire < 1 || wire > 3) return false;
    out = wire == 1 ? STOPBITS_1 : wire == 2 ? STOPBITS_2 : STOPBITS_1_5;
    return true;
}

uint8_t flowOut(const DCBINFO& d) {
    if (d.fbCtlHndShake & MODE_CTS_HANDSHAKE) return telnet::kControlHardwareOut;
    if (d.fbFlowReplace & MODE_AUTO_TRANSMIT) return telnet::kControlXonXoffOut;
    return telnet::kControlNoFlowOut;
}
uint8_t flowIn(const DCBINFO& d) {
    if ((d.fbFlowReplace & MODE_TRANSMIT_TOGGLE) == MODE_RTS_HANDSHAKE)
        return telnet::kControlHardwareIn;
    if (d.fbFlowReplace & MODE_AUTO_RECEIVE) return telnet::kControlXonXoffIn;
    return telnet::kControlNoFlowIn;
}

} // namespace

APIRET NetworkDevice::ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax,
                            void* data, uint32_t dataMax) {
    if (APIRET rc = checkPackets(category, function, param, paramMax, data, dataMax)) return rc;
    auto* p = static_cast<const uint8_t*>(param);
    auto* d = static_cast<uint8_t*>(data);
    if (category == IOCTL_GENERAL) {
        const bool input = function == DEV_FLUSHINPUT;
        if (input) discardReceived();
        d[0] = 0;
        return command(telnet::kPurgeData, input ? telnet::kPurgeReceive : telnet::kPurgeTransmit);
    }
    switch (function) {
    case ASYNC_SETLINECTRL:
        return setLineControl(p);
    case ASYNC_EXTSETBAUDRATE:
        return setBitRate(p);
    case ASYNC_SETBREAKON:
    case ASYNC_SETBREAKOFF: {
        const bool on = function == ASYNC_SETBREAKON;
        {
            std::lock_guard lock(stateMutex_);
            breakOn_ = on;
        }
        putLe16(d, 0);
        return command(telnet::kSetControl,
                       on ? telnet::kControlBreakOn : telnet::kControlBreakOff);
    }
    case ASYNC_SETMODEMCTRL:
        return setModemControl(p, d);
    case ASYNC_STARTTRANSMIT:
        return NO_ERROR; // nothing is held on this side
    case ASYNC_SETDCBINFO:
        return setDcb(p);
    case ASYNC_GETLINECTRL:
        return getLineControl(d);
    case ASYNC_EXTGETBAUDRATE: {
        uint32_t rate;
        {
            std::lock_guard lock(mutex_);
            rate = session_.answers(Answer::BaudRate) ? session_.lastValue(Answer::BaudRate) : 0;
        }
        if (rate == 0) {
            std::lock_guard lock(stateMutex_);
            rate = bitRate_;
        }
        fillBitRatePacket(d, rate);
        return NO_ERROR;
    }
    case ASYNC_GETCOMMSTATUS: {
        std::lock_guard lock(mutex_);
        d[0] = session_.suspended() ? 0x08 : 0;
        return NO_ERROR;
    }
    case ASYNC_GETMODEMINPUT:
        d[0] = modemInputs();
        return NO_ERROR;
    case ASYNC_GETINQUECOUNT: {
        std::lock_guard lock(mutex_);
        const size_t waiting = received_.size() - receivedHead_;
        putLe16(d, static_cast<uint16_t>(std::min<size_t>(waiting, 0xFFFF)));
        putLe16(d + 2, 0xFFFF);
        return NO_ERROR;
    }
    case ASYNC_GETDCBINFO:
        dcbToBytes(currentDcb(), d);
        return NO_ERROR;
    default:
        return ERROR_NOT_SUPPORTED;
    }
}

uint8_t NetworkDevice::modemInputs() {
    std::lock_guard lock(mutex_);
    if (!rfc2217_) return connected_ ? kRawLinesConnected : kRawLinesClosed;
    // A connection that has gone shows no lines, as a hung-up device.
    return connected_ ? static_cast<uint8_t>(session_.modemState() & kModemLineBits) : 0;
}

APIRET NetworkDevice::setLineControl(const uint8_t* p) {
    if (APIRET rc = checkLineControl(p)) return rc;
    {
        std::lock_guard lock(stateMutex_);
        std::copy(p, p + 3, line_);
    }
    APIRET rc = command(telnet::kSetDataSize, p[0]);
    if (rc == NO_ERROR) rc = command(telnet::kSetParity, parityToWire(p[1]));
    if (rc == NO_ERROR) rc = command(telnet::kSetStopSize, stopBitsToWire(p[2]));
    return rc;
}

APIRET NetworkDevice::getLineControl(uint8_t* d) {
    {
        std::lock_guard lock(stateMutex_);
        std::copy(line_, line_ + 3, d);
        d[3] = breakOn_ ? 1 : 0;
    }
    std::lock_guard lock(mutex_);
    const uint32_t size = session_.lastValue(Answer::DataSize);
    if (session_.answers(Answer::DataSize) && size >= 5 && size <= 8)
        d[0] = static_cast<uint8_t>(size);
    if (session_.answers(Answer::Parity)) parityFromWire(session_.lastValue(Answer::Parity), d[1]);
    if (session_.answers(Answer::StopSize))
        stopBitsFromWire(session_.lastValue(Answer::StopSize), d[2]);
    return NO_ERROR;
}

APIRET NetworkDevice::setBitRate(const uint8_t* p) {
    const uint32_t rate = getLe32(p);
    if (p[4] != 0 || rate < kMinBitRate || rate > kMaxBitRate) return ERROR_INVALID_PARAMETER;
    {
        std::lock_guard lock(stateMutex_);
        bitRate_ = rate;
    }
    const uint8_t wire[4] = {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                             static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
    return command(telnet::kSetBaudRate, wire, sizeof wire);
}

APIRET NetworkDevice::setControlOnce(Answer group, uint8_t value) {
    {
        std::lock_guard lock(commandMutex_);
        int& last = lastControl_[static_cast<size_t>(group)];
        if (last == value) return NO_ERROR;
        last = value;
    }
    return command(telnet::kSetControl, value);
}

APIRET NetworkDevice::setDcb(const uint8_t* p) {
    const DCBINFO block = dcbFromBytes(p);
    {
        std::lock_guard lock(stateMutex_);
        dcb_ = block;
        haveDcb_ = true;
    }
    APIRET rc = setControlOnce(Answer::FlowOut, flowOut(block));
    if (rc == NO_ERROR) rc = setControlOnce(Answer::FlowIn, flowIn(block));
    const bool dtrOn = (block.fbCtlHndShake & 0x03) != 0;
    if (rc == NO_ERROR)
        rc = setControlOnce(Answer::Dtr, dtrOn ? telnet::kControlDtrOn : telnet::kControlDtrOff);
    // RTS held on or off; under RTS handshaking the server drives it.
    const uint8_t rtsMode = block.fbFlowReplace & MODE_TRANSMIT_TOGGLE;
    if (rc == NO_ERROR && rtsMode != MODE_RTS_HANDSHAKE)
        rc = setControlOnce(Answer::Rts,
                            rtsMode == 0 ? telnet::kControlRtsOff : telnet::kControlRtsOn);
    return rc;
}

APIRET NetworkDevice::setModemControl(const uint8_t* p, uint8_t* d) {
    const uint8_t raise = p[0] & (DTR_ON | RTS_ON);
    const uint8_t lower = ~p[1] & (DTR_ON | RTS_ON);
    if (raise & lower) return ERROR_INVALID_PARAMETER; // one line both raised and lowered
    putLe16(d, 0);
    APIRET rc = NO_ERROR;
    if ((raise | lower) & DTR_ON)
        rc = setControlOnce(Answer::Dtr,
                            (raise & DTR_ON) ? telnet::kControlDtrOn : telnet::kControlDtrOff);
    if (rc == NO_ERROR && ((raise | lower) & RTS_ON))
        rc = setControlOnce(Answer::Rts,
                            (raise & RTS_ON) ? telnet::kControlRtsOn : telnet::kControlRtsOff);
    return rc;
}

DCBINFO NetworkDevice::currentDcb() {
    std::lock_guard lock(stateMutex_);
    return haveDcb_ ? dcb_ : defaultDcb();
}

} // namespace os::detail
