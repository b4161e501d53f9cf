// The terminal's status and settings lines.
#include "term/terminal.h"

#include "io/byte_map.h"
#include "port/line_state.h"
#include "term/keys.h"
#include "term/messages.h"

namespace tool {

void Terminal::status() {
    const auto lines = static_cast<uint32_t>(ComPort_ModemStatus(port_));
    char holder[81] = {};
    const bool locked = ComPort_QueryExclusiveLockName(port_, holder) != 0;
    notes(fitLines(formatModemLines(lines),
                   {std::string("DTR ") + (settings_.dtr ? "on" : "off"),
                    std::string("RTS ") + (settings_.rts || settings_.rtsCts ? "on" : "off"),
                    "receiving " + std::to_string(ComPort_GetInstRecvCPS(port_)) +
                        " cps (average " + std::to_string(ComPort_GetAvgRecvCPS(port_, 0)) + ")",
                    "sending average " + std::to_string(ComPort_GetAvgSendCPS(port_, 0)) + " cps",
                    std::to_string(ComPort_BytesInOurBuffer(port_)) + " bytes queued",
                    "lock: " + (locked ? std::string(holder) : "none")}));
}

void Terminal::showSettings() {
    const ScreenOptions& s = screen_.options();
    std::vector<std::string> items;
    if (!target_.isPipe()) {
        items = {formatLine(settings_.line),
                 std::string("RTS/CTS ") + (ComPort_GetRTSCTS(port_) ? "on" : "off"),
                 std::string("XON/XOFF ") + (ComPort_GetXONXOFF(port_) ? "on" : "off"),
                 std::string("DTR ") + (settings_.dtr ? "on" : "off"),
                 std::string("RTS ") + (settings_.rts || settings_.rtsCts ? "on" : "off")};
    }
    for (const std::string& item :
         {std::string("echo ") + (echo_ ? "on" : "off"), "imap " + describeByteMap(s.imap),
          "omap " + describeByteMap(options_.omap), "emap " + describeByteMap(s.emap),
          std::string("hex ") + (s.hex ? "on" : "off"),
          "timestamps " + std::string(timestampName(s.timestamps)),
          "log " + (s.logPath.empty() ? std::string("none")
                                      : s.logPath + (screen_.logOpen() ? "" : " (stopped)")),
          "escape " + escapeName(options_.escape)})
        items.push_back(item);
    notes(fitLines(target_.describe() + ":", items));
}

} // namespace tool
