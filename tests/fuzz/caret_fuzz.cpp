// Fuzzes the caret escapes of SendString: the parser against a plain
// reference decoder written from the escape table, and SendString itself
// (on a virtual serial device) against the bytes the reference says go out.
//
//   any character but the caret   its own byte
//   ^~                            a 500 ms pause, nothing sent
//   ^^                            0x5E
//   ^c                            (c in upper case (ASCII a-z only) - 64) mod 256
//   ^ as the last character       nothing
#include "fuzz_support.h"

#include <comport_caret.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct RefUnit {
    enum Kind { kSend, kPause, kNothing } kind;
    uint8_t byte;
    size_t consumed;
};

std::vector<RefUnit> referenceUnits(const uint8_t* text, size_t n) {
    std::vector<RefUnit> units;
    for (size_t i = 0; i < n;) {
        const uint8_t c = text[i];
        if (c != '^') {
            units.push_back({RefUnit::kSend, c, 1});
            i += 1;
        } else if (i + 1 == n) {
            units.push_back({RefUnit::kNothing, 0, 1});
            i += 1;
        } else {
            const uint8_t next = text[i + 1];
            if (next == '~') {
                units.push_back({RefUnit::kPause, 0, 2});
            } else if (next == '^') {
                units.push_back({RefUnit::kSend, 0x5E, 2});
            } else {
                const int upper = (next >= 'a' && next <= 'z') ? next - 32 : next;
                units.push_back({RefUnit::kSend, static_cast<uint8_t>((upper - 64) & 0xFF), 2});
            }
            i += 2;
        }
    }
    return units;
}

RefUnit::Kind kindOf(uint8_t k) {
    switch (k) {
    case COMPORT_CARET_SEND:
        return RefUnit::kSend;
    case COMPORT_CARET_PAUSE:
        return RefUnit::kPause;
    default:
        return RefUnit::kNothing;
    }
}

void compareParser(const uint8_t* text, size_t n) {
    const std::vector<RefUnit> expected = referenceUnits(text, n);
    const auto* chars = reinterpret_cast<const char*>(text);
    size_t i = 0;
    for (size_t at = 0; at < n;) {
        const ComPortCaretUnit u = ComPortCaretUnitAt(chars, n, at);
        at += u.consumed;
        FUZZ_CHECK(i < expected.size(), "parser made more units than the %zu expected",
                   expected.size());
        const RefUnit& e = expected[i];
        FUZZ_CHECK(kindOf(u.kind) == e.kind && u.consumed == e.consumed &&
                       (e.kind != RefUnit::kSend || u.byte == e.byte),
                   "unit %zu: kind %d byte 0x%02X consumed %u, expected kind %d byte 0x%02X "
                   "consumed %zu",
                   i, static_cast<int>(u.kind), u.byte, u.consumed, static_cast<int>(e.kind),
                   e.byte, e.consumed);
        ++i;
    }
    FUZZ_CHECK(i == expected.size(), "parser made %zu units, expected %zu", i, expected.size());
}

std::shared_ptr<os::VirtualSerialDevice> device;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    device = fuzz::registerDevice("COM4");
    fuzz::ProcessPort::instance().start([](ComPort* port) {
        ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
        FUZZ_CHECK(ComPort_IsOpen(port) == 4, "the virtual port did not open");
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parser takes any length, NULs included; SendString stops at the first NUL.
    compareParser(data, size);
    const size_t textLength = strnlen(reinterpret_cast<const char*>(data), size);
    compareParser(data, textLength);

    // Through SendString: only texts without a pause (500 ms each) and short
    // enough to keep the run fast.
    const std::string text(reinterpret_cast<const char*>(data), textLength);
    if (text.size() > 512) return 0;
    std::vector<uint8_t> expected;
    for (const RefUnit& u : referenceUnits(data, textLength)) {
        if (u.kind == RefUnit::kPause) return 0;
        if (u.kind == RefUnit::kSend) expected.push_back(u.byte);
    }
    fuzz::ProcessPort& p = fuzz::ProcessPort::instance();
    device->takeWritten();
    device->clearLog();
    ComPort_ResetAvgCPS(p.port);
    ComPort_SendString(p.port, text.c_str(), 0);
    const std::vector<uint8_t> written = device->takeWritten();
    FUZZ_CHECK(written == expected, "SendString wrote %zu bytes, the reference %zu", written.size(),
               expected.size());
    FUZZ_CHECK(comport::load(p.data->sendTotal) == static_cast<int32_t>(expected.size()),
               "sendTotal %d", comport::load(p.data->sendTotal));
    return 0;
}
