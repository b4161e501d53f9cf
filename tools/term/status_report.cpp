// The terminal's status and settings lines.
#include "term/terminal.h"

#include "io/byte_map.h"
#include "port/line_state.h"
#include "term/keys.h"
#include "term/messages.h"
#include "term/modem_lines.h"

namespace tool {

// The modem inputs form the heading, and the rest are items that fitLines() sets out with it. DTR
// and RTS come from settings_, the speeds, queue and lock from the port object.
void Terminal::status() {
    char holder[81] = {};
    const bool locked = ComPort_QueryExclusiveLockName(port_, holder) != 0;
    // A pipe's lines are the class's simulation (DCD while connected).
    const std::optional<uint8_t> inputs =
        target_.isPipe() ? std::optional<uint8_t>(static_cast<uint8_t>(ComPort_ModemStatus(port_)))
                         : readLineState(port_).modemInputs;
    std::vector<std::string> items;
    // The lines the driver holds: one without modem lines (a pty) refuses
    // to set them, and holds none the keys could have moved.
    if (target_.isPipe() || hasModemLines(port_)) {
        items.push_back(std::string("DTR ") + (settings_.dtr ? "on" : "off"));
        // With RTS/CTS on, RTS reads on even if settings_.rts is false, in keeping with the
        // session's banner.
        items.push_back(std::string("RTS ") + (settings_.rts || settings_.rtsCts ? "on" : "off"));
    } else {
        items.push_back("no DTR or RTS to set on this device");
    }
    // The list's element type is deduced, so each entry has to be a std::string; a bare literal
    // among them would not compile.
    for (const std::string& item :
         {"receiving " + std::to_string(ComPort_GetInstRecvCPS(port_)) + " cps (average " +
              std::to_string(ComPort_GetAvgRecvCPS(port_, 0)) + ")",
          "sending average " + std::to_string(ComPort_GetAvgSendCPS(port_, 0)) + " cps",
          std::to_string(ComPort_BytesInOurBuffer(port_)) + " bytes queued",
          "lock: " + (locked ? std::string(holder) : "none")})
        items.push_back(item);
    notes(fitLines(inputs ? formatModemLines(inputs) : "modem lines: " + formatModemLines(inputs),
                   items));
}

// Flow control is asked of the port, while the line, DTR and RTS come from settings_. A pipe gets
// none of these, so its list starts at echo.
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
    // imap and emap are the screen's, omap the terminal's. A log path whose log is not open is
    // marked: out.txt reads "log out.txt (stopped)", and an empty path "log none".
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
