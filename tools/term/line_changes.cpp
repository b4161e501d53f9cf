// Changes of the open port's line: bit rate, frame, flow control, DTR and
// RTS.
#include "term/terminal.h"

#include "port/line_state.h"
#include "term/modem_lines.h"

#include <comport_os.h>

namespace tool {

namespace {

// SetComPortInfo's parity codes (none, even, odd, mark, space) as the
// driver has them.
constexpr uint8_t kDriverParity[] = {PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK,
                                     PARITY_SPACE};

// What the driver refuses shows in the read-back. A parity or stop-bits
// value with no code sends no line control, as with the class.
void sendLine(ComPort* port, const LineSettings& line) {
    const auto handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    if (handle == 0) return;
    const uint32_t rate = line.bitRate;
    uint8_t rateParam[5] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                            static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 24), 0};
    uint32_t used = sizeof rateParam;
    DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, rateParam, sizeof rateParam, &used,
                nullptr, 0, nullptr);
    if (line.parity < 0 || line.parity > 4 || (line.stopBits != 1 && line.stopBits != 2)) return;
    uint8_t lineParam[4] = {static_cast<uint8_t>(line.dataBits), kDriverParity[line.parity],
                            static_cast<uint8_t>(line.stopBits == 2 ? STOPBITS_2 : STOPBITS_1), 3};
    used = sizeof lineParam;
    DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_SETLINECTRL, lineParam, sizeof lineParam, &used, nullptr,
                0, nullptr);
}

const uint32_t kBitRates[] = {300,    600,     1200,    2400,    4800,    9600,    19200,
                              38400,  57600,   115200,  230400,  460800,  500000,  576000,
                              921600, 1000000, 1152000, 1500000, 2000000, 3000000, 4000000};

} // namespace

void Terminal::toggleDtr() {
    if (target_.isPipe()) return note("a pipe has no DTR");
    if (!hasModemLines(port_)) return note("the driver refused to set DTR");
    if (settings_.dtr)
        ComPort_LowerDTR(port_);
    else
        ComPort_RaiseDTR(port_);
    settings_.dtr = !settings_.dtr;
    note(settings_.dtr ? "DTR on" : "DTR off");
}

// RTS is the tool's own: the class has no call that moves it.
void Terminal::toggleRts() {
    if (target_.isPipe()) return note("a pipe has no RTS");
    if (ComPort_GetRTSCTS(port_)) return note("RTS/CTS flow control drives RTS: f turns it off");
    const bool want = !settings_.rts;
    if (!setModemLines(port_, want ? RTS_ON : 0, want ? 0xFF : RTS_OFF))
        return note("the driver refused to set RTS");
    settings_.rts = want;
    note(want ? "RTS on" : "RTS off");
}

void Terminal::pulseDtr() {
    if (target_.isPipe()) return note("a pipe has no DTR");
    if (pulseEnd_) return;
    if (!hasModemLines(port_)) return note("the driver refused to set DTR");
    ComPort_LowerDTR(port_);
    settings_.dtr = false;
    pulseEnd_ = Clock::now() + milliseconds(options_.dtrPulseMs);
}

void Terminal::changeBitRate(int step) {
    const uint32_t now = settings_.line.bitRate;
    uint32_t next = now;
    if (step > 0) {
        for (uint32_t rate : kBitRates)
            if (rate > now) {
                next = rate;
                break;
            }
    } else {
        for (uint32_t rate : kBitRates)
            if (rate < now) next = rate;
    }
    if (next == now) return note("bit rate stays at " + std::to_string(now));
    LineSettings line = settings_.line;
    line.bitRate = next;
    setLine(line, "bit rate " + std::to_string(next));
}

// The bit rate and the frame go to the driver on the handle the class
// lends, in the packets the class's open sends: SetComPortInfo would
// configure the whole port again (DTR raised, a control block, and the wait
// for CTS of BringRTSUp) to change two settings. Flow control and the lines
// stay as they are. The driver's read-back tells what it took.
void Terminal::setLine(const LineSettings& line, const std::string& what) {
    if (target_.isPipe()) return note("a pipe has no line settings");
    sendLine(port_, line);
    // The next key starts from what the driver took.
    const LineState held = readLineState(port_);
    settings_.line = asSettings(held, line);
    const std::vector<std::string> refused = refusals(line, held);
    if (!refused.empty()) return notes(refused);
    note(what);
}

void Terminal::cycleFlow() {
    if (target_.isPipe()) return note("a pipe has no flow control");
    const bool rtsCts = ComPort_GetRTSCTS(port_) != 0;
    const bool xonXoff = ComPort_GetXONXOFF(port_) != 0;
    // none -> RTS/CTS -> XON/XOFF -> none
    const bool wantRtsCts = !rtsCts && !xonXoff;
    const bool wantXonXoff = rtsCts;
    ComPort_SetRTSCTS(port_, wantRtsCts ? 1 : 0);
    ComPort_SetXONXOFF(port_, wantXonXoff ? 1 : 0);
    // Told as the port has it now.
    settings_.rtsCts = ComPort_GetRTSCTS(port_) != 0;
    settings_.xonXoff = ComPort_GetXONXOFF(port_) != 0;
    reassertLines(port_, settings_);
    if (settings_.rtsCts != wantRtsCts || settings_.xonXoff != wantXonXoff)
        return note("flow control refused; the port has RTS/CTS " +
                    std::string(settings_.rtsCts ? "on" : "off") + ", XON/XOFF " +
                    (settings_.xonXoff ? "on" : "off"));
    note(settings_.rtsCts    ? "flow control RTS/CTS"
         : settings_.xonXoff ? "flow control XON/XOFF"
                             : "no flow control");
}

} // namespace tool
