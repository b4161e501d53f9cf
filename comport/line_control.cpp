// Modem lines and flow control: the device control block, DTR, the RTS/CTS
// and XON/XOFF switches, the modem input lines, the XOFF hold, break and
// hang-up.
//
// A named pipe has no modem lines: the methods that would talk to the driver
// do nothing for a pipe, and ModemStatus reports a fixed state built from the
// pipe's connection flag. With no device handle open every request is
// skipped (device_io.h) while the waits keep their length, so that a caller
// is held as long with a port as without; only SendBreak, with no line to
// hold, does nothing at all. The fields change as each method describes.
#include "comport_data.h"
#include "device_io.h"
#include "fixed_waits.h"
#include "methods.h"
#include "object_locks.h"

namespace comport {
namespace {

constexpr uint16_t kTimeoutHundredths = 100;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

// Modem state reported for a pipe: CTS and DSR always on, carrier while connected.
constexpr int32_t kPipeConnectedStatus = DCD_ON | DSR_ON | CTS_ON | 0x01;
constexpr int32_t kPipeDisconnectedStatus = DSR_ON | CTS_ON | 0x01;

bool isPipe(ComPortData* d) {
    return load(d->isPipe) != 0;
}

void setModemControl(ComPortData* d, uint8_t on, uint8_t off) {
    MODEMSTATUS masks{on, off};
    uint16_t comError = 0;
    deviceIoctl(d, IOCTL_ASYNC, ASYNC_SETMODEMCTRL, &masks, sizeof masks, &comError,
                sizeof comError);
}

// A one-byte status read; a request the driver refuses reads as 0.
uint8_t readStatusByte(ComPortData* d, uint32_t function) {
    uint8_t status = 0;
    if (deviceIoctl(d, IOCTL_ASYNC, function, nullptr, 0, &status, sizeof status) != NO_ERROR)
        return 0;
    return status;
}

void breakRequest(ComPortData* d, uint32_t function) {
    uint16_t comError = 0;
    deviceIoctl(d, IOCTL_ASYNC, function, nullptr, 0, &comError, sizeof comError);
}

} // namespace

void SetOS2DCB(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (isPipe(d)) return;
    const bool rtsCts = load(d->rtsCtsEnabled) != 0;
    const bool xonXoff = load(d->xonXoffEnabled) != 0;

    uint8_t handshake = MODE_DTR_CONTROL;
    if (rtsCts) handshake |= MODE_CTS_HANDSHAKE;
    uint8_t flow = rtsCts ? MODE_RTS_HANDSHAKE : MODE_RTS_CONTROL;
    if (xonXoff) flow |= MODE_AUTO_TRANSMIT | MODE_AUTO_RECEIVE;

    // Composed byte by byte: the two-byte fields go out little-endian.
    uint8_t block[sizeof(DCBINFO)] = {
        kTimeoutHundredths & 0xFF,
        kTimeoutHundredths >> 8,
        kTimeoutHundredths & 0xFF,
        kTimeoutHundredths >> 8,
        handshake,
        flow,
        MODE_NO_WRITE_TIMEOUT | MODE_WAIT_READ_TIMEOUT,
        0x00, // error replacement character (replacement off)
        0x00, // break replacement character (replacement off)
        kXon,
        kXoff,
    };
    deviceIoctl(d, IOCTL_ASYNC, ASYNC_SETDCBINFO, block, sizeof block, nullptr, 0);
}

void RaiseDTR(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (isPipe(d)) return;
    setModemControl(d, DTR_ON, 0xFF);
}

void LowerDTR(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (isPipe(d)) return;
    setModemControl(d, 0x00, DTR_OFF);
}

// RTS is governed by the device control block alone.
void RaiseRTS(ComPort* /*somSelf*/) {}
void LowerRTS(ComPort* /*somSelf*/) {}

// Switches hardware flow control on and keeps it only if the modem shows CTS
// within about 300 ms.
int32_t BringRTSUp(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    // Before OS2COMInit and after OS2COMExit the object does not wait.
    if (!running(d)) return 0;
    store(d->rtsCtsEnabled, 1);
    if (isPipe(d)) return 1;
    SetOS2DCB(somSelf);
    DosSleep(kCtsSettleMs);
    if (ModemStatus(somSelf) & CTS_ON) return 1;
    DosSleep(kCtsRetryMs);
    if (ModemStatus(somSelf) & CTS_ON) return 1;
    store(d->rtsCtsEnabled, 0);
    SetOS2DCB(somSelf);
    return 0;
}

void SetXONXOFF(ComPort* somSelf, int32_t flag) {
    ComPortData* d = record(somSelf);
    store(d->xonXoffEnabled, flag != 0 ? 1 : 0);
    SetOS2DCB(somSelf);
}

int32_t GetXONXOFF(ComPort* somSelf) {
    return load(record(somSelf)->xonXoffEnabled);
}

int32_t GotXOFF(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (isPipe(d)) return 0;
    if (load(d->portNumber) == 0) return 0;
    // A refused status read says nothing is held, and the copy follows it.
    const bool held = (readStatusByte(d, ASYNC_GETCOMMSTATUS) & TX_WAITING_FOR_XON) != 0;
    store(d->xoffReceived, held ? 1 : 0);
    return held ? 1 : 0;
}

void CancelXOFF(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (isPipe(d)) return;
    store(d->xoffReceived, 0);
    deviceIoctl(d, IOCTL_ASYNC, ASYNC_STARTTRANSMIT, nullptr, 0, nullptr, 0);
}

void SetRTSCTS(ComPort* somSelf, int32_t flag) {
    ComPortData* d = record(somSelf);
    store(d->rtsCtsEnabled, flag != 0 ? 1 : 0);
    SetOS2DCB(somSelf);
}

int32_t GetRTSCTS(ComPort* somSelf) {
    return load(record(somSelf)->rtsCtsEnabled);
}

// The modem input byte; 0 with no port open or when the driver cannot tell
// (a pseudo-terminal has no modem lines).
int32_t ModemStatus(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (isPipe(d)) return load(d->pipeConnected) ? kPipeConnectedStatus : kPipeDisconnectedStatus;
    if (load(d->portNumber) == 0) return 0;
    return readStatusByte(d, ASYNC_GETMODEMINPUT);
}

void SendBreak(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (isPipe(d)) return;
    if (!handleIsOpen(d)) return; // no line to hold in break
    breakRequest(d, ASYNC_SETBREAKON);
    DosSleep(kBreakMs);
    breakRequest(d, ASYNC_SETBREAKOFF);
}

// A pipe is closed; a serial port has DTR dropped for 250 ms so that a modem
// that follows DTR hangs up. 1 when carrier is gone afterwards.
int32_t QuickHangup(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    OpenCloseLock openClose(d); // a pipe's hang-up is its close
    // Before OS2COMInit and after OS2COMExit (or once it has begun) the
    // object does not wait.
    if (!openClose.admitted()) return 0;
    if (isPipe(d)) {
        store(d->pipeConnected, 0);
        closeDeviceHandle(d);
        return 1;
    }
    ComPort_LowerDTR(somSelf);
    DosSleep(kHangupMs);
    ComPort_RaiseDTR(somSelf);
    return (ComPort_ModemStatus(somSelf) & DCD_ON) ? 0 : 1;
}

void EmptyOS2Buffer(ComPort* /*somSelf*/) {}
void DisableFIFOs(ComPort* /*somSelf*/) {}
int32_t EnableFIFOs(ComPort* /*somSelf*/) {
    return 1;
}

} // namespace comport
