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

void mustBeOpen(const OwnHandle& handle, const PortTarget& target) {
    if (!handle) throw Failure(target.describe() + ": " + openErrorText(handle.result(), target));
}

constexpr const char* kUnknown = "unknown (the driver did not say)";

std::string describeLine(const std::optional<Frame>& frame) {
    if (!frame) return kUnknown;
    static const char* const parity[] = {"no", "even", "odd", "mark", "space"};
    const char* p = frame->parity >= 0 ? parity[frame->parity] : "unknown";
    const std::string text = formatFrame(frame);
    const std::string stop = text.substr(text.find_first_not_of("0123456789", 0) + 1);
    return std::to_string(frame->dataBits) + " data bits, " + p + " parity, " + stop + " stop bit" +
           (stop == "1" ? "" : "s") + " (" + text + ")";
}

std::string describeBitRate(const LineState& s) {
    if (!s.bitRate) return kUnknown;
    std::string text = std::to_string(*s.bitRate);
    if (s.maximumRate)
        text += " (the device offers " + std::to_string(s.minimumRate) + " to " +
                std::to_string(s.maximumRate) + ")";
    return text;
}

std::string describeFlow(const LineState& s) {
    if (!s.rtsCts || !s.xonXoff) return kUnknown;
    return std::string("RTS/CTS ") + (*s.rtsCts ? "on" : "off") + ", XON/XOFF " +
           (*s.xonXoff ? "on" : "off");
}

void row(const char* name, const std::string& value) {
    std::printf("%-14s%s\n", name, value.c_str());
}

int serialStatus(const PortTarget& target) {
    const OwnHandle own(target.openName);
    mustBeOpen(own, target);
    const LineState found = readLineState(own.get());
    PortObject object;
    object.open(target, asSettings(found, LineSettings{}));
    const LineState now = readLineState(object.get());

    row("port:", target.describe());
    row("bit rate:", describeBitRate(now));
    row("line:", describeLine(now.frame));
    row("flow control:", describeFlow(found));
    row("modem lines:", formatModemLines(now.modemInputs));
    return kExitOk;
}

// A port server keeps the port's settings: they are read on a connection of
// our own, with no open through the class, which would set the line and
// raise DTR on the far port. A connection that carries data only (raw TCP,
// a server that refused COM-PORT-OPTION) tells no line.
int networkStatus(const PortTarget& target) {
    const OwnHandle handle(target.openName);
    mustBeOpen(handle, target);
    const LineState now = readLineState(handle.get());
    row("port:", target.describe());
    row("bit rate:", describeBitRate(now));
    row("line:", describeLine(now.frame));
    row("modem lines:", formatModemLines(now.modemInputs));
    return kExitOk;
}

int pipeStatus(const PortTarget& target) {
    PortObject object;
    object.open(target, LineSettings{});
    const auto lines = static_cast<uint8_t>(ComPort_ModemStatus(object.get()));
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
