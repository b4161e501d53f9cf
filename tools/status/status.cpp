// comport status: the line settings and modem lines of one port.
//
// The class has no getter for the line settings, and SetComPortInfo always
// sets the line. So the port's current settings are read first, on a handle
// of our own, with the same driver requests the class uses to save them; the
// port is then opened through the class with those very values, read back
// through the handle QueryCOMHandle lends, and closed. Ports 1 to 8 (device
// paths are opened as COM8) get their saved driver settings written back by
// the class when they close, so the port is left as it was found; the one
// thing an open always does is raise DTR.
#include "command_line.h"
#include "commands.h"
#include "port/line_state.h"
#include "port/open.h"
#include "port/target.h"
#include "port/watch.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace tool {

const char* const kStatusUsage = R"(usage: comport status PORT

Shows the bit rate, line settings, flow control and modem lines of PORT
(COMn, a device name or path, \PIPE\name, a socket path, rfc2217://HOST:PORT
or tcp://HOST:PORT) and leaves its settings as they were. A port that another
program holds (picocom, tio, comport term) is refused: "in use by another
program". A network port is read on a connection of the tool's own.

  --help   show this help
)";

namespace {

#pragma pack(push, 1)
struct BitRateInfo { // ASYNC_EXTGETBAUDRATE
    uint32_t current;
    uint8_t currentFraction;
    uint32_t minimum;
    uint8_t minimumFraction;
    uint32_t maximum;
    uint8_t maximumFraction;
};
#pragma pack(pop)
static_assert(sizeof(BitRateInfo) == 15);

struct DriverSettings {
    std::optional<BitRateInfo> bitRate;
    std::optional<LINECONTROL> line;
    std::optional<DCBINFO> dcb;
};

template <typename Packet>
std::optional<Packet> query(HFILE handle, uint32_t function) {
    Packet packet{};
    uint32_t length = sizeof packet;
    if (DosDevIOCtl(handle, IOCTL_ASYNC, function, nullptr, 0, nullptr, &packet, sizeof packet,
                    &length) != NO_ERROR)
        return std::nullopt;
    return packet;
}

DriverSettings readSettings(HFILE handle) {
    return {query<BitRateInfo>(handle, ASYNC_EXTGETBAUDRATE),
            query<LINECONTROL>(handle, ASYNC_GETLINECTRL),
            query<DCBINFO>(handle, ASYNC_GETDCBINFO)};
}

void mustBeOpen(const OwnHandle& handle, const PortTarget& target) {
    if (!handle) throw Failure(target.describe() + ": " + openErrorText(handle.result(), target));
}

DriverSettings readOnOwnHandle(const PortTarget& target) {
    const OwnHandle handle(target.openName);
    mustBeOpen(handle, target);
    return readSettings(handle.get());
}

// The driver's line-control codes as SetComPortInfo takes them. 1.5 stop
// bits have no SetComPortInfo value; 1 is used for the moment the port is
// open, and the class puts the port's own setting back when it closes.
LineSettings asOpenArguments(const DriverSettings& s) {
    LineSettings line;
    if (s.bitRate && s.bitRate->current) line.bitRate = s.bitRate->current;
    if (s.line) {
        if (s.line->bDataBits >= 5 && s.line->bDataBits <= 8) line.dataBits = s.line->bDataBits;
        static constexpr int32_t parity[] = {0, 2, 1, 3, 4}; // none odd even mark space
        line.parity = s.line->bParity <= PARITY_SPACE ? parity[s.line->bParity] : 0;
        line.stopBits = s.line->bStopBits == STOPBITS_2 ? 2 : 1;
    }
    return line;
}

std::string describeLine(const std::optional<LINECONTROL>& line) {
    if (!line) return "unknown (the driver did not say)";
    static const char* const parity[] = {"no", "odd", "even", "mark", "space"};
    static const char* const stop[] = {"1", "1.5", "2"};
    const char* p = line->bParity < 5 ? parity[line->bParity] : "unknown";
    const char* s = line->bStopBits < 3 ? stop[line->bStopBits] : "?";
    const char letter = line->bParity < 5 ? "NOEMS"[line->bParity] : '?';
    return std::to_string(line->bDataBits) + " data bits, " + p + " parity, " + s + " stop bit" +
           (line->bStopBits == STOPBITS_1 ? "" : "s") + " (" + std::to_string(line->bDataBits) +
           letter + s + ")";
}

std::string describeBitRate(const std::optional<BitRateInfo>& rate) {
    if (!rate) return "unknown (the driver did not say)";
    std::string text = std::to_string(rate->current);
    if (rate->maximum)
        text += " (the device offers " + std::to_string(rate->minimum) + " to " +
                std::to_string(rate->maximum) + ")";
    return text;
}

std::string describeFlow(const std::optional<DCBINFO>& dcb) {
    if (!dcb) return "unknown (the driver did not say)";
    const bool rtsCts = (dcb->fbCtlHndShake & MODE_CTS_HANDSHAKE) != 0;
    const bool xonXoff = (dcb->fbFlowReplace & (MODE_AUTO_TRANSMIT | MODE_AUTO_RECEIVE)) != 0;
    return std::string("RTS/CTS ") + (rtsCts ? "on" : "off") + ", XON/XOFF " +
           (xonXoff ? "on" : "off");
}

void row(const char* name, const std::string& value) {
    std::printf("%-14s%s\n", name, value.c_str());
}

int serialStatus(const PortTarget& target) {
    const DriverSettings found = readOnOwnHandle(target);
    PortObject object;
    object.open(target, asOpenArguments(found));
    ComPort* port = object.get();
    const DriverSettings now = readSettings(static_cast<HFILE>(ComPort_QueryCOMHandle(port)));
    const auto lines = static_cast<uint32_t>(ComPort_ModemStatus(port));

    row("port:", target.describe());
    row("bit rate:", describeBitRate(now.bitRate));
    row("line:", describeLine(now.line));
    row("flow control:", describeFlow(found.dcb));
    row("modem lines:", formatModemLines(lines));
    return kExitOk;
}

// A port server keeps the port's settings: they are read on a connection of
// our own, with no open through the class, which would set the line and
// raise DTR on the far port.
int networkStatus(const PortTarget& target) {
    const OwnHandle handle(target.openName);
    mustBeOpen(handle, target);
    const DriverSettings now = readSettings(handle.get());
    uint8_t lines = 0;
    uint32_t length = 1;
    DosDevIOCtl(handle.get(), IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0, nullptr, &lines, 1,
                &length);
    row("port:", target.describe());
    row("bit rate:", describeBitRate(now.bitRate));
    row("line:", describeLine(now.line));
    row("modem lines:", formatModemLines(lines));
    return kExitOk;
}

int pipeStatus(const PortTarget& target) {
    PortObject object;
    object.open(target, LineSettings{});
    const auto lines = static_cast<uint32_t>(ComPort_ModemStatus(object.get()));
    row("port:", target.describe());
    row("pipe:", (lines & DCD_ON) ? "connected" : "not connected");
    row("modem lines:", formatModemLines(lines) + " (a pipe's are simulated)");
    return kExitOk;
}

} // namespace

int runStatus(Args args) {
    std::optional<std::string> portName;
    ArgReader r(args);
    while (!r.done()) {
        if (!r.next()) {
            if (portName) throw UsageError("more than one PORT");
            portName = std::string(r.name());
            continue;
        }
        if (r.name() != "--help") r.unknown();
        std::fputs(kStatusUsage, stdout);
        return kExitOk;
    }
    if (!portName) throw UsageError("PORT is missing");
    silenceNotices();
    PortTarget target = parsePort(*portName);
    preparePort(target);
    if (target.isNetwork()) return networkStatus(target);
    if (target.isPipe()) return pipeStatus(target);
    if (!isSerialDevice(target))
        throw Failure(target.describe() + ": not a serial device (no line settings to show)");
    const PortWatch lock(target, true);
    return serialStatus(target);
}

} // namespace tool
