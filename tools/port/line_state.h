// A port's line as the tool shows it and asks for it: one reader of what the
// driver holds (bit rate, frame, flow control, modem input lines), where a
// part the driver does not tell is unknown, never a default; what the tool
// asks for; and the one text for what the driver refused.
#pragma once

#include "port/target.h"

#include <comport.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// Line settings as SetComPortInfo takes them.
struct LineSettings {
    uint32_t bitRate = 115200;
    int32_t parity = 0; // 0 none, 1 even, 2 odd, 3 mark, 4 space
    int32_t dataBits = 8;
    int32_t stopBits = 1;
};
std::string formatLine(const LineSettings& line); // "115200 8N1"

// The frame as the driver holds it (ASYNC_GETLINECTRL).
struct Frame {
    int32_t dataBits = 8;
    int32_t parity = 0; // SetComPortInfo's codes; -1 for a code the driver gave that we do not know
    uint8_t stopBits = 0; // STOPBITS_1, STOPBITS_1_5 or STOPBITS_2
};

// What the driver tells of a port, each part read with its own request.
struct LineState {
    std::optional<uint32_t> bitRate;
    uint32_t minimumRate = 0, maximumRate = 0; // 0: the driver tells no range
    std::optional<Frame> frame;
    std::optional<bool> rtsCts, xonXoff;
    std::optional<uint8_t> modemInputs; // CTS_ON, DSR_ON, RI_ON, DCD_ON
};
LineState readLineState(HFILE handle);
// The line state of the open port, read through the handle the class lends.
LineState readLineState(ComPort* port);
// The line state of a prepared serial target, read on a handle of our own;
// nothing known when it cannot be opened.
LineState readLineState(const PortTarget& target);

// "8N1", "5N1.5", "7E2"; "unknown" for none.
std::string formatFrame(const std::optional<Frame>& frame);
// The driver's line as SetComPortInfo takes it; what it does not tell keeps
// the value of `otherwise`. 1.5 stop bits read as 2: the long stop of 5-bit
// characters, which asking for 2 gives.
LineSettings asSettings(const LineState& state, const LineSettings& otherwise);

// The parts of `asked` the driver did not take, one sentence each ("bit rate
// 230400 refused by the driver; the port stays at 9600"), from the state the
// driver holds after the set; none when it took them all or did not say.
std::vector<std::string> refusals(const LineSettings& asked, const LineState& held);

// "CTS on, DSR on, RI off, DCD on"; "not readable on this device" for none.
std::string formatModemLines(const std::optional<uint8_t>& inputs);

} // namespace tool
