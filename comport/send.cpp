// Sending: single bytes, buffers, line ends and caret-escaped strings.
//
// Only SendByte and SendBytes write; the line-end and string methods hand
// every byte to SendByte through the method table, so an override of
// SendByte sees them all. Writes take no lock: a write may wait long under
// flow control and must not hold up the reader thread. They reach the device
// only while the object's handle is open (device_io.h); with no port open,
// or after QuickHangup closed a pipe, nothing is written, while the activity
// flag and the send total change as they do for any send.
#include "comport_data.h"
#include "device_io.h"
#include "methods.h"

#include <comport_caret.h>

#include <cstring>

namespace comport {

namespace {

constexpr int32_t kCR = 0x0D;
constexpr int32_t kLF = 0x0A;
constexpr uint32_t kCrLfGapMs = 1;

// Software flow control is on and the last status read showed a received XOFF.
bool transmitHeld(ComPortData* d) {
    return load(d->xonXoffEnabled) != 0 && load(d->xoffReceived) != 0;
}

void noteSent(ComPortData* d, uint32_t count) {
    store(d->sendActivity, 1);
    fetchAdd(d->sendTotal, static_cast<int32_t>(count)); // wraps modulo 2^32
}

} // namespace

// Writes one byte (the low 8 bits of value) unless transmission is held by
// a received XOFF; a held byte is dropped and not counted.
void SendByte(ComPort* somSelf, int32_t value) {
    ComPortData* d = record(somSelf);
    if (!running(d) || transmitHeld(d)) return;
    const auto byte = static_cast<uint8_t>(value);
    uint32_t written = 0;
    deviceWrite(d, &byte, 1, &written);
    noteSent(d, 1);
}

// Writes the whole buffer with one write, held XOFF or not, and counts the
// length asked for whatever the write reports.
void SendBytes(ComPort* somSelf, const void* data, uint32_t length) {
    ComPortData* d = record(somSelf);
    if (!running(d)) return;
    uint32_t written = 0;
    if (data && length > 0) deviceWrite(d, data, length, &written);
    noteSent(d, length);
}

void SendCR(ComPort* somSelf) {
    ComPort_SendByte(somSelf, kCR);
}

void SendLF(ComPort* somSelf) {
    ComPort_SendByte(somSelf, kLF);
}

void SendCRLF(ComPort* somSelf) {
    if (!running(record(somSelf))) return;
    ComPort_SendByte(somSelf, kCR);
    DosSleep(kCrLfGapMs);
    ComPort_SendByte(somSelf, kLF);
}

// Sends text unit by unit by the caret rules (comport_caret.h), sleeping delayMs
// after every unit when it is not 0: after a pause (^~) and a trailing lone
// caret too, and after a byte that an XOFF hold dropped.
void SendString(ComPort* somSelf, const char* text, uint32_t delayMs) {
    if (!running(record(somSelf)) || !text) return;
    const size_t length = std::strlen(text);
    for (size_t i = 0; i < length;) {
        const ComPortCaretUnit unit = ComPortCaretUnitAt(text, length, i);
        i += unit.consumed;
        if (unit.kind == COMPORT_CARET_SEND)
            ComPort_SendByte(somSelf, unit.byte);
        else if (unit.kind == COMPORT_CARET_PAUSE)
            DosSleep(COMPORT_CARET_PAUSE_MS);
        if (delayMs != 0) DosSleep(delayMs);
    }
}

// The text, then a carriage return with no delay of its own.
void SendStringCR(ComPort* somSelf, const char* text, uint32_t delayMs) {
    ComPort_SendString(somSelf, text, delayMs);
    ComPort_SendCR(somSelf);
}

int32_t QuerySignalSD(ComPort* somSelf) {
    return load(record(somSelf)->sendActivity);
}

} // namespace comport
