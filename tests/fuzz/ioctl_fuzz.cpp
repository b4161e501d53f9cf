// Fuzzes DosDevIOCtl's packet handling on the virtual serial device and on a
// real pseudo-terminal: any category, function, packet lengths, null packets
// and packet bytes. Nothing may crash or touch memory outside the packets;
// the parameter packet is only read; a packet of the wrong length, or a null
// packet with a length, is refused with ERROR_INVALID_PARAMETER; and every
// refused or failed request leaves the data packet and the length outputs
// as they were. A request that succeeds reports the lengths it used.
#include "fuzz_support.h"
#include "pty_pair.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace {

// The driver requests and their packet lengths (0: no such packet).
struct Shape {
    uint32_t category;
    uint32_t function;
    uint32_t param;
    uint32_t data;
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

std::optional<Shape> shapeOf(uint32_t category, uint32_t function) {
    for (const Shape& s : kShapes)
        if (s.category == category && s.function == function) return s;
    return std::nullopt;
}

constexpr uint32_t kUnset = 0xDEADBEEF;

HFILE virtualHandle = 0;
HFILE ptyHandle = 0;
std::shared_ptr<os::VirtualSerialDevice> device;
std::unique_ptr<testsupport::PtyPair> pty;

HFILE openByName(const char* name) {
    HFILE h = 0;
    uint32_t action = 0;
    const APIRET rc = DosOpen(name, &h, &action, 0, FILE_NORMAL,
                              OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
    FUZZ_CHECK(rc == NO_ERROR, "DosOpen(%s) gave %u", name, rc);
    return h;
}

// A length for a packet: mostly the right one, else one near it or any.
uint32_t pickLength(FuzzedDataProvider& in, uint32_t right) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1:
        return right;
    case 2:
        return in.ConsumeIntegralInRange<uint32_t>(0, 16);
    default:
        return in.ConsumeIntegralInRange<uint32_t>(0, 1024);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    device = fuzz::registerDevice("COM4");
    virtualHandle = openByName("COM4");
    pty = std::make_unique<testsupport::PtyPair>();
    ptyHandle = openByName(pty->slavePath().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    const bool onPty = in.ConsumeBool();
    const HFILE handle = onPty ? ptyHandle : virtualHandle;

    uint32_t category = 0;
    uint32_t function = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1: { // a known request
        const Shape& s = kShapes[in.ConsumeIntegralInRange<size_t>(0, std::size(kShapes) - 1)];
        category = s.category;
        function = s.function;
        break;
    }
    case 2: // a known category, any function
        category = in.ConsumeBool() ? IOCTL_ASYNC : IOCTL_GENERAL;
        function = in.ConsumeIntegral<uint8_t>();
        break;
    default:
        category = in.ConsumeIntegral<uint32_t>();
        function = in.ConsumeIntegral<uint32_t>();
    }
    const std::optional<Shape> shape = shapeOf(category, function);
    const uint32_t paramMax = pickLength(in, shape ? shape->param : 0);
    const uint32_t dataMax = pickLength(in, shape ? shape->data : 0);
    const bool paramNull = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const bool dataNull = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const bool askLengths = in.ConsumeBool();

    fuzz::GuardedBuffer param(paramMax, 0);
    const std::vector<uint8_t> paramBytes = in.ConsumeBytes<uint8_t>(paramMax);
    std::copy(paramBytes.begin(), paramBytes.end(), param.data());
    fuzz::GuardedBuffer data(dataMax, in.ConsumeIntegral<uint8_t>());
    const std::vector<uint8_t> paramBefore = param.contents();
    const std::vector<uint8_t> dataBefore = data.contents();

    uint32_t paramLen = kUnset;
    uint32_t dataLen = kUnset;
    const APIRET rc =
        DosDevIOCtl(handle, category, function, paramNull ? nullptr : param.data(), paramMax,
                    askLengths ? &paramLen : nullptr, dataNull ? nullptr : data.data(), dataMax,
                    askLengths ? &dataLen : nullptr);
    device->clearLog();

    FUZZ_CHECK(param.fencesIntact() && data.fencesIntact(), "a write outside the packets");
    FUZZ_CHECK(param.contents() == paramBefore, "the parameter packet was written");

    const bool nullWithLength = (paramNull && paramMax > 0) || (dataNull && dataMax > 0);
    const bool lineControlShort =
        category == IOCTL_ASYNC && function == ASYNC_SETLINECTRL && paramMax == 3;
    const bool wrongLength =
        shape && ((shape->param > 0 && paramMax != shape->param && !lineControlShort) ||
                  (shape->data > 0 && dataMax != shape->data));
    if (nullWithLength || wrongLength)
        FUZZ_CHECK(rc == ERROR_INVALID_PARAMETER, "cat %u fn 0x%X param %u data %u gave %u",
                   category, function, paramMax, dataMax, rc);
    if (!shape)
        FUZZ_CHECK(rc != NO_ERROR, "unknown request cat %u fn 0x%X done", category, function);

    if (rc != NO_ERROR) {
        FUZZ_CHECK(data.contents() == dataBefore, "cat %u fn 0x%X failed with %u but wrote data",
                   category, function, rc);
        FUZZ_CHECK(paramLen == kUnset && dataLen == kUnset, "lengths reported on failure");
    } else if (askLengths) {
        FUZZ_CHECK(paramLen == (shape->param > 0 ? paramMax : 0), "paramLen %u", paramLen);
        FUZZ_CHECK(dataLen == shape->data, "dataLen %u", dataLen);
    }
    return 0;
}
