// The serial driver model: packet shapes, the checks a driver makes, the
// state a port keeps and the answers it gives.
//
// A packet a request uses must have exactly its length (line control also
// takes 3 bytes: data bits, parity, stop bits). A packet a request does not
// use is ignored, except that a null pointer with a non-zero length is
// always refused.
#include "driver_model.h"

#include <algorithm>

namespace os::detail {

namespace {

// One row of the request table. A length of 0 means the packet is ignored, not that it has to be
// empty.
struct Shape {
    uint32_t category;
    uint32_t function;
    uint32_t param; // 0: no parameter packet
    uint32_t data;  // 0: no data packet
    SerialOp op;
};

// Lengths are those of the packed byte layouts, not of C structs: 11 is two 16-bit time-outs plus
// seven single bytes, 15 is three 32-bit rates each followed by one byte. Both break functions
// share one op, so decodeRequest tells them apart by function code.
constexpr Shape kShapes[] = {
    {IOCTL_ASYNC, ASYNC_SETLINECTRL, 4, 0, SerialOp::SetLineControl},
    {IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, 5, 0, SerialOp::SetBitRate},
    {IOCTL_ASYNC, ASYNC_SETBREAKOFF, 0, 2, SerialOp::SetBreak},
    {IOCTL_ASYNC, ASYNC_SETMODEMCTRL, 2, 2, SerialOp::SetModemControl},
    {IOCTL_ASYNC, ASYNC_STARTTRANSMIT, 0, 0, SerialOp::StartTransmit},
    {IOCTL_ASYNC, ASYNC_SETBREAKON, 0, 2, SerialOp::SetBreak},
    {IOCTL_ASYNC, ASYNC_SETDCBINFO, 11, 0, SerialOp::SetDcb},
    {IOCTL_ASYNC, ASYNC_GETLINECTRL, 0, 4, SerialOp::GetLineControl},
    {IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, 0, 15, SerialOp::GetBitRate},
    {IOCTL_ASYNC, ASYNC_GETCOMMSTATUS, 0, 1, SerialOp::GetCommStatus},
    {IOCTL_ASYNC, ASYNC_GETMODEMINPUT, 0, 1, SerialOp::GetModemInput},
    {IOCTL_ASYNC, ASYNC_GETINQUECOUNT, 0, 4, SerialOp::GetInQueueCount},
    {IOCTL_ASYNC, ASYNC_GETDCBINFO, 0, 11, SerialOp::GetDcb},
    {IOCTL_GENERAL, DEV_FLUSHINPUT, 0, 1, SerialOp::FlushInput},
    {IOCTL_GENERAL, DEV_FLUSHOUTPUT, 0, 1, SerialOp::FlushOutput},
};

const Shape* findShape(uint32_t category, uint32_t function) {
    for (const Shape& s : kShapes)
        if (s.category == category && s.function == function) return &s;
    return nullptr;
}

// The values a set carries, once its packets are known to be good.
APIRET decodeValues(const uint8_t* p, SerialRequest& r, BitRateRange rates) {
    switch (r.op) {
    case SerialOp::SetLineControl:
        if (APIRET rc = checkLineControl(p)) return rc;
        // Only three bytes are read, because a 3-byte packet passes checkShape and p[3] may lie
        // beyond its end.
        r.line = LINECONTROL{p[0], p[1], p[2], 0};
        return NO_ERROR;
    case SerialOp::SetBitRate:
        r.bitRate = getLe32(p);
        // The byte after the rate must be 0 and both limits are inclusive: 00 C2 01 00 00 asks for
        // 115200.
        if (p[4] != 0 || r.bitRate < rates.min || r.bitRate > rates.max)
            return ERROR_INVALID_PARAMETER;
        return NO_ERROR;
    case SerialOp::SetModemControl:
        r.lines.raise = p[0] & (DTR_ON | RTS_ON);
        // The second mask works inverted: a clear bit lowers its line. So p[0] = DTR_ON with p[1]
        // = DTR_ON raises DTR and lowers RTS, while p[0] = 0 with p[1] = 0xFF changes neither.
        r.lines.lower = ~p[1] & (DTR_ON | RTS_ON);
        if (r.lines.raise & r.lines.lower) return ERROR_INVALID_PARAMETER; // raised and lowered
        return NO_ERROR;
    case SerialOp::SetDcb:
        r.dcb = dcbFromBytes(p);
        return NO_ERROR;
    default:
        return NO_ERROR;
    }
}

// The checks of checkPackets on a request whose shape s (null: unknown) was found.
APIRET checkShape(const Shape* s, const void* param, uint32_t paramMax, const void* data,
                  uint32_t dataMax) {
    // Tested before the shape, so a null pointer with a length gives ERROR_INVALID_PARAMETER even
    // for an unknown request.
    if ((!param && paramMax > 0) || (!data && dataMax > 0)) return ERROR_INVALID_PARAMETER;
    if (!s) return ERROR_NOT_SUPPORTED;
    bool lineControl = s->op == SerialOp::SetLineControl;
    // Longer packets are refused as well as shorter ones. Together with the null test above, this
    // guarantees that a packet the request uses is not null once NO_ERROR is returned.
    if (s->param > 0 && paramMax != s->param && !(lineControl && paramMax == 3))
        return ERROR_INVALID_PARAMETER;
    if (s->data > 0 && dataMax != s->data) return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

} // namespace

APIRET checkPackets(uint32_t category, uint32_t function, const void* param, uint32_t paramMax,
                    const void* data, uint32_t dataMax) {
    return checkShape(findShape(category, function), param, paramMax, data, dataMax);
}

// The parameter length is the caller's own, since line control may come as 3 or 4 bytes; the data
// length is the table's. Unknown requests give 0 for both, and either output pointer may be null.
void packetLengths(uint32_t category, uint32_t function, uint32_t paramMax, uint32_t* paramLen,
                   uint32_t* dataLen) {
    const Shape* s = findShape(category, function);
    if (paramLen) *paramLen = s && s->param > 0 ? paramMax : 0;
    if (dataLen) *dataLen = s ? s->data : 0;
}

// Checks run from packet lengths to supported operation to values, and the first failure decides
// the error code. When a value is refused, out has already been partly filled, so use it only
// after NO_ERROR. out.data points into the caller's buffer, which must live until the answer is
// written.
APIRET decodeRequest(uint32_t category, uint32_t function, const void* param, uint32_t paramMax,
                     void* data, uint32_t dataMax, SerialRequest& out, BitRateRange rates,
                     const SerialOps* ops) {
    const Shape* s = findShape(category, function);
    if (APIRET rc = checkShape(s, param, paramMax, data, dataMax)) return rc;
    if (ops && !hasOperation(*ops, s->op)) return ERROR_NOT_SUPPORTED; // before its values
    out.op = s->op;
    out.breakOn = s->op == SerialOp::SetBreak && function == ASYNC_SETBREAKON;
    out.data = s->data > 0 ? static_cast<uint8_t*>(data) : nullptr;
    return decodeValues(static_cast<const uint8_t*>(param), out, rates);
}

// Reads exactly three bytes. The 5 to 8 range matters beyond this check: TtyDevice::setLineControl
// indexes a four-entry table with the data bits minus 5.
APIRET checkLineControl(const uint8_t* p) {
    uint8_t dataBits = p[0], parity = p[1], stopBits = p[2];
    if (dataBits < 5 || dataBits > 8) return ERROR_INVALID_PARAMETER;
    if (parity > PARITY_SPACE) return ERROR_INVALID_PARAMETER;
    if (stopBits > STOPBITS_2) return ERROR_INVALID_PARAMETER;
    // A UART sends 1.5 stop bits only as the long stop of 5-bit characters.
    if (stopBits == STOPBITS_1_5 && dataBits != 5) return ERROR_INVALID_PARAMETER;
    if (stopBits == STOPBITS_2 && dataBits == 5) return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

// Lines in neither mask keep their state. Lowering would win over raising, but decodeValues
// refuses a request that asks for both.
ModemLines LineChange::appliedTo(ModemLines l) const {
    l.dtr = (l.dtr || (raise & DTR_ON)) && !(lower & DTR_ON);
    l.rts = (l.rts || (raise & RTS_ON)) && !(lower & RTS_ON);
    return l;
}

bool dtrOf(const DCBINFO& dcb) {
    return (dcb.fbCtlHndShake & (MODE_DTR_CONTROL | MODE_DTR_HANDSHAKE)) != 0;
}

// The toggle mode has both RTS mode bits set, so it doubles as the mask for the field. Testing the
// bits singly would take toggle for plain control or handshaking.
RtsControl rtsOf(const DCBINFO& dcb) {
    switch (dcb.fbFlowReplace & MODE_TRANSMIT_TOGGLE) {
    case MODE_RTS_CONTROL:
        return RtsControl::On;
    case MODE_RTS_HANDSHAKE:
        return RtsControl::Handshake;
    case MODE_TRANSMIT_TOGGLE:
        return RtsControl::Toggle;
    default:
        return RtsControl::Off;
    }
}

// RTS counts as raised under handshaking and toggling too; only the Off mode gives a lowered line.
ModemLines linesOf(const DCBINFO& dcb) {
    return {dtrOf(dcb), rtsOf(dcb) != RtsControl::Off};
}

// Either direction is enough, as Linux has the single CRTSCTS flag for both.
bool wantsHardwareHandshake(const DCBINFO& dcb) {
    return (dcb.fbCtlHndShake & MODE_CTS_HANDSHAKE) || rtsOf(dcb) == RtsControl::Handshake;
}

// The no-wait value again serves as the mask, and any other bit pattern falls back to waiting for
// the full count.
ReadMode readModeOf(const DCBINFO& dcb) {
    switch (dcb.fbTimeout & MODE_NOWAIT_READ_TIMEOUT) {
    case MODE_NOWAIT_READ_TIMEOUT:
        return ReadMode::NoWait;
    case MODE_WAIT_READ_TIMEOUT:
        return ReadMode::AnyOrTimeout;
    default:
        return ReadMode::AllOrTimeout;
    }
}

// Time-outs count in hundredths of a second, from zero meaning 10 ms.
int readTimeoutMs(const DCBINFO& dcb) {
    // 0 gives 10 ms, 99 gives 1000 ms, and the largest packet value, 65535, gives 655360 ms, which
    // fits an int.
    return (dcb.usReadTimeout + 1) * 10;
}

// -1 stands for no time-out and must be told apart from a duration.
int writeTimeoutMs(const DCBINFO& dcb) {
    return (dcb.fbTimeout & MODE_NO_WRITE_TIMEOUT) ? -1 : (dcb.usWriteTimeout + 1) * 10;
}

bool setLines(SerialState& state, ModemLines lines) {
    bool changed = state.lines != lines;
    state.lines = lines;
    return changed;
}

// Needs the data pointer decodeRequest stored; checkShape has made sure of its 2 or 1 bytes. Other
// operations are left untouched.
void putDone(const SerialRequest& r) {
    switch (r.op) {
    case SerialOp::SetBreak:
    case SerialOp::SetModemControl:
        putLe16(r.data, 0);
        break;
    case SerialOp::FlushInput:
    case SerialOp::FlushOutput:
        r.data[0] = 0;
        break;
    default:
        break;
    }
}

// The break state comes from the argument; line.fTransBreak is not looked at.
void putLineControl(uint8_t* data, const LINECONTROL& line, bool breakOn) {
    data[0] = line.bDataBits;
    data[1] = line.bParity;
    data[2] = line.bStopBits;
    data[3] = breakOn ? 1 : 0;
}

void putBitRate(uint8_t* data, uint32_t current, BitRateRange range) {
    putLe32(data, current);
    data[4] = 0;
    putLe32(data + 5, range.min);
    data[9] = 0;
    putLe32(data + 10, range.max);
    data[14] = 0;
}

void putInQueueCount(uint8_t* data, size_t waiting) {
    // Clamped rather than cut off: 70000 waiting bytes read as 65535, not as 4464.
    putLe16(data, static_cast<uint16_t>(std::min<size_t>(waiting, 0xFFFF)));
    putLe16(data + 2, kReceiveQueueSize);
}

// Offsets must stay matched with dcbFromBytes, or a get would no longer return the block that was
// set.
void putDcb(uint8_t* p, const DCBINFO& dcb) {
    putLe16(p, dcb.usWriteTimeout);
    putLe16(p + 2, dcb.usReadTimeout);
    p[4] = dcb.fbCtlHndShake;
    p[5] = dcb.fbFlowReplace;
    p[6] = dcb.fbTimeout;
    p[7] = dcb.bErrorReplacementChar;
    p[8] = dcb.bBreakReplacementChar;
    p[9] = dcb.bXONChar;
    p[10] = dcb.bXOFFChar;
}

DCBINFO dcbFromBytes(const uint8_t* p) {
    DCBINFO dcb{};
    dcb.usWriteTimeout = getLe16(p);
    dcb.usReadTimeout = getLe16(p + 2);
    dcb.fbCtlHndShake = p[4];
    dcb.fbFlowReplace = p[5];
    dcb.fbTimeout = p[6];
    dcb.bErrorReplacementChar = p[7];
    dcb.bBreakReplacementChar = p[8];
    dcb.bXONChar = p[9];
    dcb.bXOFFChar = p[10];
    return dcb;
}

void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Widened before shifting, because a byte of 128 or more shifted by 24 would not fit a signed int.
uint32_t getLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t getLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace os::detail
