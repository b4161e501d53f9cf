// A port's line as the tool shows it and asks for it: the bit rate and
// frame, read from the driver and compared with what was asked, and the
// modem lines in words.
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

// The line a prepared serial target has now, read on a handle of our own
// with the requests the class saves it with; nullopt when the driver does
// not say. 1.5 stop bits read as 1.
std::optional<LineSettings> readLineSettings(const PortTarget& target);
// The bit rate and line the driver holds on the open port, read back through
// the handle the class lends (a set the driver refuses leaves the old
// setting, and the class reports nothing). What the driver does not tell
// keeps the value asked for.
LineSettings heldLine(ComPort* port, const LineSettings& asked);
// The parts of `asked` the driver did not take, one sentence each ("bit rate
// 230400 refused by the driver; the port stays at 9600"); none when it took
// them all.
std::vector<std::string> refusals(const LineSettings& asked, const LineSettings& held);

// "CTS on, DSR on, RI off, DCD on" from a ModemStatus byte.
std::string formatModemLines(uint32_t status);

} // namespace tool
