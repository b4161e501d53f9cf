// Opening, configuring and closing the object's port.
//
// Ports 1 to 8 are serial devices whose driver settings (device control
// block, line control, bit rate) are saved before the open and written back
// after the close, so the port is left as the object found it; a network
// port among them has nothing saved. Port 9 is a
// named pipe given by name; 10 and above open COMn by name with nothing saved
// or restored.
#include "comport_data.h"
#include "device_io.h"
#include "methods.h"
#include "object_locks.h"

#include <cstdio>
#include <cstring>

namespace comport {
namespace {

constexpr int32_t kLastSavedPort = 8; // ports above this are not saved or restored
constexpr size_t kMaxNameLength = sizeof(ComPortData::deviceName) - 1;
constexpr uint8_t kLineControlLength = 4; // with the fourth byte below
constexpr uint8_t kLineControlFourthByte = 3;
constexpr uint32_t kBitRateLength = 5; // rate (32-bit) and fraction
constexpr uint32_t kRestoreLineControlLength = 3;

constexpr uint32_t kOpenFlags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr uint32_t kOpenMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;

APIRET openExisting(const char* name, HFILE* handle) {
    uint32_t action = 0;
    return DosOpen(name, handle, &action, 0, FILE_NORMAL, kOpenFlags, kOpenMode, nullptr);
}

void formatComName(char* buffer, size_t size, int32_t port) {
    std::snprintf(buffer, size, "COM%d", static_cast<int>(port));
}

// Parity 0 none, 1 even, 2 odd, 3 mark, 4 space (mark and space carry the
// driver's own codes); stop bits 1 or 2. Other values have no code.
bool lineSettingsValid(int32_t parity, int32_t stopBits) {
    return parity >= 0 && parity <= 4 && (stopBits == 1 || stopBits == 2);
}

uint8_t parityCode(int32_t parity) {
    static constexpr uint8_t codes[] = {PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK,
                                        PARITY_SPACE};
    return codes[parity];
}

uint8_t stopBitsCode(int32_t stopBits) {
    return stopBits == 2 ? STOPBITS_2 : STOPBITS_1;
}

// Reads no further than one byte past the longest name that fits.
bool pipeNameFits(const char* pipeName) {
    return pipeName != nullptr && strnlen(pipeName, kMaxNameLength + 1) <= kMaxNameLength;
}

bool samePipeStillConnected(ComPortData* d, const char* pipeName) {
    return pipeName != nullptr && std::strcmp(d->deviceName, pipeName) == 0 &&
           load(d->pipeConnected) != 0;
}

void setBitRate(ComPortData* d, uint32_t bitRate) {
    uint8_t packet[kBitRateLength] = {
        static_cast<uint8_t>(bitRate),
        static_cast<uint8_t>(bitRate >> 8),
        static_cast<uint8_t>(bitRate >> 16),
        static_cast<uint8_t>(bitRate >> 24),
        0, // fraction
    };
    deviceIoctl(d, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, packet, sizeof packet, nullptr, 0);
}

// A parity or stop-bits value with no code sends no request, so the line
// keeps what it had, as it does after a line setting the driver rejects.
void setLineControl(ComPortData* d, int32_t parity, int32_t dataBits, int32_t stopBits) {
    if (!lineSettingsValid(parity, stopBits)) return;
    uint8_t packet[kLineControlLength] = {
        static_cast<uint8_t>(dataBits & 0xFF),
        parityCode(parity),
        stopBitsCode(stopBits),
        kLineControlFourthByte,
    };
    deviceIoctl(d, IOCTL_ASYNC, ASYNC_SETLINECTRL, packet, sizeof packet, nullptr, 0);
}

// The saving open, the port's open and close, and the restoring open each
// open COMn. A hold keeps the device's kernel descriptor open from the
// save's open to the port's open, and from the port's close to the
// restore's close, so the driver sees one open and one close: DTR and RTS
// rise once when the port opens and drop once after the restore (HUPCL), as
// for any other port. Ports with nothing saved need none.
uint32_t holdSavedPort(int32_t port, const char* name) {
    uint32_t hold = 0;
    if (port >= 1 && port <= kLastSavedPort) OsHoldDevice(name, &hold);
    return hold;
}

// Opens deviceName into deviceHandle. The handle is published before
// handleOpen, and handleOpen before portNumber, so that the reader thread,
// which looks at portNumber first, never finds a port without its handle.
// Port 9 is for pipes only: the services layer refuses a name that is no
// socket (a COMn name, a device path) before it opens anything, so a pipe
// name from outside cannot reach a serial device, not even for a moment.
void openDevice(ComPortData* d, int32_t port) {
    HFILE handle = load(d->deviceHandle);
    APIRET rc =
        load(d->isPipe) ? OsOpenPipe(d->deviceName, &handle) : openExisting(d->deviceName, &handle);
    store(d->deviceHandle, handle);
    if (rc != NO_ERROR) {
        store(d->portNumber, 0);
        return;
    }
    store(d->handleOpen, 1);
    store(d->portNumber, port);
    if (load(d->isPipe)) store(d->pipeConnected, 1);
}

// The serial line: bit rate, line control, DTR, device control block, the
// RTS/CTS check and the FIFOs. Nothing is sent when no device is open.
void configureSerialLine(ComPort* somSelf, ComPortData* d, uint32_t bitRate, int32_t parity,
                         int32_t dataBits, int32_t stopBits) {
    if (!handleIsOpen(d)) return;
    setBitRate(d, bitRate);
    setLineControl(d, parity, dataBits, stopBits);
    RaiseDTR(somSelf);
    SetOS2DCB(somSelf);
    ComPort_BringRTSUp(somSelf);
    ComPort_EnableFIFOs(somSelf);
}

} // namespace

void SetComPortInfo(ComPort* somSelf, int32_t port, uint32_t bitRate, int32_t parity,
                    int32_t dataBits, int32_t stopBits, const char* pipeName) {
    ComPortData* d = record(somSelf);
    // Held through the dispatched calls (see object_locks.h). No device is
    // opened before OS2COMInit, after OS2COMExit, or by another thread once
    // OS2COMExit has begun.
    OpenCloseLock openClose(d);
    if (!openClose.admitted()) return;

    // Re-use: the open serial port is configured again without close, save or
    // open; the open pipe, asked for by the same name and still connected,
    // is left as it is.
    const int32_t openPort = load(d->portNumber);
    if (port == openPort) {
        if (port != PIPE_PORT) {
            if (!load(d->isPipe))
                configureSerialLine(somSelf, d, bitRate, parity, dataBits, stopBits);
            return;
        }
        if (samePipeStillConnected(d, pipeName)) return;
    }

    if (openPort != 0) ClosePort(somSelf);

    if (port == PIPE_PORT) {
        // A missing name, or one that does not fit deviceName, is refused:
        // the port stays closed and deviceName, isPipe and pipeConnected keep
        // what they held.
        if (!pipeNameFits(pipeName)) return;
        std::memcpy(d->deviceName, pipeName, std::strlen(pipeName) + 1);
        store(d->isPipe, 1);
    } else {
        formatComName(d->deviceName, sizeof d->deviceName, port);
        store(d->isPipe, 0);
    }
    store(d->pipeConnected, 0);
    // Port 0 means no port, even where a COM0 name has a device behind it.
    if (port == 0) return;

    const uint32_t hold = load(d->isPipe) ? 0 : holdSavedPort(port, d->deviceName);
    SaveCOMParameters(somSelf, port);
    openDevice(d, port);
    OsReleaseDevice(hold);

    if (load(d->isPipe)) return; // a pipe gets no configuring
    configureSerialLine(somSelf, d, bitRate, parity, dataBits, stopBits);
}

void ClosePort(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    OpenCloseLock openClose(d);
    if (!openClose.admitted()) return; // nothing is open; or OS2COMExit will close it
    const int32_t port = load(d->portNumber);
    if (port != 0) {
        char name[16];
        formatComName(name, sizeof name, port);
        const uint32_t hold = load(d->isPipe) ? 0 : holdSavedPort(port, name);
        // A pipe already hung up by QuickHangup has no handle left to close.
        closeDeviceHandle(d);
        RestoreCOMParameters(somSelf, port);
        OsReleaseDevice(hold);
    }
    store(d->portNumber, 0);
}

int32_t IsOpen(ComPort* somSelf) {
    return load(record(somSelf)->portNumber);
}

int32_t QueryCOMHandle(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    if (load(d->portNumber) == 0) return 0;
    return static_cast<int32_t>(load(d->deviceHandle));
}

namespace {

// One of the saved packets and the request that reads it (as a data packet)
// or writes it back (as a parameter packet).
struct SavedPacket {
    uint32_t function;
    uint8_t* packet;
    uint32_t length;
};
enum class PacketRole { Data, Param };

// A COMn name that stands for a port server: saving and restoring would
// cost two more connections to it, and it keeps the port's settings itself.
bool isNetworkPort(const char* name) {
    uint32_t kind = OS_DEVICE_OTHER;
    return OsQueryNameKind(name, &kind) == NO_ERROR && kind == OS_DEVICE_NETWORK;
}

// Opens COMn on a handle of its own (never deviceHandle), sends the requests
// in order and closes it. 0 when all went through; 1 when the open or a
// request failed, the requests after a failed one not being sent. Ports of
// 9 and above have nothing saved: 0 and nothing done.
int32_t exchangeSavedPackets(ComPortData* d, int32_t port, const SavedPacket (&packets)[3],
                             PacketRole role) {
    if (port > kLastSavedPort) return 0;
    if (!running(d)) return 0; // no device is touched before OS2COMInit or after OS2COMExit

    char name[16];
    formatComName(name, sizeof name, port);
    if (isNetworkPort(name)) return 0; // a port server keeps its own settings
    HFILE handle = 0;
    if (openExisting(name, &handle) != NO_ERROR) return 1;
    int32_t result = 0;
    for (const SavedPacket& p : packets) {
        uint32_t used = p.length;
        const APIRET rc = role == PacketRole::Data
                              ? DosDevIOCtl(handle, IOCTL_ASYNC, p.function, nullptr, 0, nullptr,
                                            p.packet, p.length, &used)
                              : DosDevIOCtl(handle, IOCTL_ASYNC, p.function, p.packet, p.length,
                                            &used, nullptr, 0, nullptr);
        if (rc != NO_ERROR) {
            result = 1;
            break;
        }
    }
    DosClose(handle);
    return result;
}

} // namespace

// Reads the port's device control block, line control and bit rate into the
// object. The driver fills each packet in turn, so a failure leaves the
// packets before it replaced and the rest as they were.
int32_t SaveCOMParameters(ComPort* somSelf, int32_t port) {
    ComPortData* d = record(somSelf);
    const SavedPacket queries[] = {
        {ASYNC_GETDCBINFO, d->savedDcb, sizeof d->savedDcb},
        {ASYNC_GETLINECTRL, d->savedLineControl, sizeof d->savedLineControl},
        {ASYNC_EXTGETBAUDRATE, d->savedBitRate, sizeof d->savedBitRate},
    };
    return exchangeSavedPackets(d, port, queries, PacketRole::Data);
}

// Writes the saved settings back through a fresh open of COMn: the device
// control block whole, the first three bytes of line control and the first
// five of the bit-rate packet (rate and fraction).
int32_t RestoreCOMParameters(ComPort* somSelf, int32_t port) {
    ComPortData* d = record(somSelf);
    const SavedPacket settings[] = {
        {ASYNC_SETDCBINFO, d->savedDcb, sizeof d->savedDcb},
        {ASYNC_SETLINECTRL, d->savedLineControl, kRestoreLineControlLength},
        {ASYNC_EXTSETBAUDRATE, d->savedBitRate, kBitRateLength},
    };
    return exchangeSavedPackets(d, port, settings, PacketRole::Param);
}

} // namespace comport
