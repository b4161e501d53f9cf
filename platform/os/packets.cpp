// The packet shapes of the serial driver requests, shared by every device
// that answers them.
//
// A packet a request uses must have exactly its length (line control also
// takes 3 bytes: data bits, parity, stop bits). A packet a request does not
// use is ignored, except that a null pointer with a non-zero length is
// always refused.
#include "internal.h"

namespace os::detail {

namespace {

// Serial requests are checked against one table of packet lengths, looked up by category and
// function: checkPackets decides whether a request may go on, and packetLengths tells how many
// bytes of each packet count. The other functions turn packet bytes into values and back, with
// multi-byte numbers in little-endian order, or read timeouts and the read mode out of a DCB.
// Nothing here keeps state between calls.
struct Shape {
    uint32_t category;
    uint32_t function;
    uint32_t param; // 0: no parameter packet
    uint32_t data;  // 0: no data packet
};

constexpr Shape kShapes[] = {
    {IOCTL_ASYNC, ASYNC_SETLINECTRL, 4, 0},     {IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, 5, 0},
    {IOCTL_ASYNC, ASYNC_SETBREAKOFF, 0, 2},     {IOCTL_ASYNC, ASYNC_SETMODEMCTRL, 2, 2},
    {IOCTL_ASYNC, ASYNC_STARTTRANSMIT, 0, 0},   {IOCTL_ASYNC, ASYNC_SETBREAKON, 0, 2},
    {IOCTL_ASYNC, ASYNC_SETDCBINFO, 11, 0},     {IOCTL_ASYNC, ASYNC_GETLINECTRL, 0, 4},
    {IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, 0, 15}, {IOCTL_ASYNC, ASYNC_GETCOMMSTATUS, 0, 1},
    {IOCTL_ASYNC, ASYNC_GETMODEMINPUT, 0, 1},   {IOCTL_ASYNC, ASYNC_GETINQUECOUNT, 0, 4},
    {IOCTL_ASYNC, ASYNC_GETDCBINFO, 0, 11},     {IOCTL_GENERAL, DEV_FLUSHINPUT, 0, 1},
    {IOCTL_GENERAL, DEV_FLUSHOUTPUT, 0, 1},
};

const Shape* findShape(uint32_t category, uint32_t function) {
    for (const Shape& s : kShapes)
        if (s.category == category && s.function == function) return &s;
    return nullptr;
}

} // namespace

APIRET checkPackets(uint32_t category, uint32_t function, const void* param, uint32_t paramMax,
                    const void* data, uint32_t dataMax) {
    // Tested before the lookup, so a null pointer with a length gives ERROR_INVALID_PARAMETER even
    // for a request the table does not know.
    if ((!param && paramMax > 0) || (!data && dataMax > 0)) return ERROR_INVALID_PARAMETER;
    const Shape* s = findShape(category, function);
    if (!s) return ERROR_NOT_SUPPORTED;
    bool lineControl = category == IOCTL_ASYNC && function == ASYNC_SETLINECTRL;
    // Passing this test with a non-zero table length also proves param non-null, because of the
    // first check; the same holds for data below.
    if (s->param > 0 && paramMax != s->param && !(lineControl && paramMax == 3))
        return ERROR_INVALID_PARAMETER;
    if (s->data > 0 && dataMax != s->data) return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

void packetLengths(uint32_t category, uint32_t function, uint32_t paramMax, uint32_t* paramLen,
                   uint32_t* dataLen) {
    const Shape* s = findShape(category, function);
    // The caller's length is reported, not the table's, so a 3-byte line control packet counts as
    // 3 and not 4. An unknown request gives 0 for both lengths.
    if (paramLen) *paramLen = s && s->param > 0 ? paramMax : 0;
    if (dataLen) *dataLen = s ? s->data : 0;
}

// Reads only the first three bytes, so the short form of the line control packet is enough. With 5
// data bits, 1 or 1.5 stop bits pass; with 8, 1 or 2 do.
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

// Writes 15 bytes, the length the table asks for: three 4-byte rates at offsets 0, 5 and 10, each
// followed by a zero byte.
void fillBitRatePacket(uint8_t* d, uint32_t current) {
    putLe32(d, current);
    d[4] = 0;
    putLe32(d + 5, kMinBitRate);
    d[9] = 0;
    putLe32(d + 10, kMaxBitRate);
    d[14] = 0;
}

// Fields are copied one at a time from fixed offsets in the 11-byte packet, so padding in DCBINFO
// cannot matter. The offsets must stay in step with dcbToBytes.
DCBINFO dcbFromBytes(const uint8_t* p) {
    DCBINFO d{};
    d.usWriteTimeout = getLe16(p);
    d.usReadTimeout = getLe16(p + 2);
    d.fbCtlHndShake = p[4];
    d.fbFlowReplace = p[5];
    d.fbTimeout = p[6];
    d.bErrorReplacementChar = p[7];
    d.bBreakReplacementChar = p[8];
    d.bXONChar = p[9];
    d.bXOFFChar = p[10];
    return d;
}

void dcbToBytes(const DCBINFO& d, uint8_t* p) {
    putLe16(p, d.usWriteTimeout);
    putLe16(p + 2, d.usReadTimeout);
    p[4] = d.fbCtlHndShake;
    p[5] = d.fbFlowReplace;
    p[6] = d.fbTimeout;
    p[7] = d.bErrorReplacementChar;
    p[8] = d.bBreakReplacementChar;
    p[9] = d.bXONChar;
    p[10] = d.bXOFFChar;
}

DCBINFO defaultDcb() {
    DCBINFO d{};
    // Has no effect while MODE_NO_WRITE_TIMEOUT is set below; once that bit is cleared, it means
    // (6000 + 1) * 10 = 60010 ms.
    d.usWriteTimeout = 6000;
    d.usReadTimeout = 9;
    d.fbTimeout = MODE_NO_WRITE_TIMEOUT | MODE_WAIT_READ_TIMEOUT;
    d.bXONChar = 0x11;
    d.bXOFFChar = 0x13;
    d.fbCtlHndShake = MODE_DTR_CONTROL;
    d.fbFlowReplace = MODE_RTS_CONTROL;
    return d;
}

int dcbReadTimeoutMs(const DCBINFO& d) {
    // The field counts hundredths of a second from zero: 0 means 10 ms and the default 9 means 100
    // ms. The largest, 65535, gives 655360 ms, which fits an int.
    return (d.usReadTimeout + 1) * 10;
}

int dcbWriteTimeoutMs(const DCBINFO& d) {
    return (d.fbTimeout & MODE_NO_WRITE_TIMEOUT) ? -1 : (d.usWriteTimeout + 1) * 10;
}

ReadMode dcbReadMode(const DCBINFO& d) {
    // MODE_NOWAIT_READ_TIMEOUT is both the mask and one of the values, so NoWait needs all of its
    // bits set.
    switch (d.fbTimeout & MODE_NOWAIT_READ_TIMEOUT) {
    case MODE_NOWAIT_READ_TIMEOUT:
        return ReadMode::NoWait;
    case MODE_WAIT_READ_TIMEOUT:
        return ReadMode::AnyOrTimeout;
    default:
        return ReadMode::AllOrTimeout;
    }
}

void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getLe32(const uint8_t* p) {
    // The top byte is widened to unsigned before the shift, since as an int a value of 0x80 or
    // more would run into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t getLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace os::detail
