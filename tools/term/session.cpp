#include "term/session.h"

#include "io/console.h"
#include "port/line_state.h"
#include "term/flow_off_port.h"
#include "term/modem_lines.h"

#include <sys/ioctl.h>
#include <termios.h>

namespace tool {

KeepLinesOnClose::~KeepLinesOnClose() {
    if (keep_) {
        modes_.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        tcsetattr(fd_, TCSANOW, &modes_);
        if (linesRead_) ioctl(fd_, TIOCMSET, &lines_);
    } else if (on_) {
        clear();
    }
}

void KeepLinesOnClose::keepAsIs() {
    keep_ = fd_ >= 0 && tcgetattr(fd_, &modes_) == 0;
    linesRead_ = keep_ && ioctl(fd_, TIOCMGET, &lines_) == 0; // a pty has none
}

void KeepLinesOnClose::clear() const {
    termios t{};
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return;
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    tcsetattr(fd_, TCSANOW, &t);
}

namespace {

// The class keeps RTS/CTS only where it sees CTS within 300 ms of the open;
// a session that turns it off after the open (--flow none or soft, or a
// reopen with it off) opens with it off and skips that wait.
bool keepsRtsCtsOff(const TermOptions& o, const LiveSettings& settings, bool reopening) {
    return reopening ? !settings.rtsCts : o.noRtsCts;
}

SOMClass* portClass(bool rtsCtsOff) {
    return rtsCtsOff ? flowOffPortClass()
                     : ComPortNewClass(ComPort_MajorVersion, ComPort_MinorVersion);
}

} // namespace

Session::Session(const PortTarget& target, const TermOptions& o, LiveSettings& settings,
                 bool reopening)
    : watch_(target, !o.noLock), keepLines_(watch_.fd(), o.noReset),
      object_(portClass(keepsRtsCtsOff(o, settings, reopening))) {
    const LineSettings asked = settings.line;
    // The terminal takes the port's input itself (term/loop.cpp). Suspended
    // while no port is open, the reader thread never has a poll under way
    // (the class polls only an open port): it can hold no gate, and no read
    // of its own lands in the queue behind the terminal's back.
    ComPort_OS2COMSuspend(object_.get());
    // Off before the open, so that no control block of the open asks for it.
    if (keepsRtsCtsOff(o, settings, reopening)) ComPort_SetRTSCTS(object_.get(), 0);
    object_.open(target, asked);
    ComPort* port = object_.get();
    // The settings from here on are those the driver took.
    if (!target.isPipe()) {
        const LineState held = readLineState(port);
        settings.line = asSettings(held, asked);
        refusals_ = refusals(asked, held);
    }
    if (reopening) {
        ComPort_SetRTSCTS(port, settings.rtsCts ? 1 : 0);
        ComPort_SetXONXOFF(port, settings.xonXoff ? 1 : 0);
    } else {
        if (o.xonXoff) ComPort_SetXONXOFF(port, 1);
        if (o.noRtsCts) ComPort_SetRTSCTS(port, 0);
        settings.rtsCts = ComPort_GetRTSCTS(port) != 0;
        settings.xonXoff = ComPort_GetXONXOFF(port) != 0;
    }
    // A driver without modem lines (a pty) keeps them as they are: said,
    // and shown as they are.
    if (!target.isPipe() && !reassertLines(port, settings)) {
        const bool dtr = !settings.dtr, rts = !settings.rts && !settings.rtsCts;
        refusals_.push_back(std::string("the driver refused to lower ") + (dtr && rts
                                                                               ? "DTR and RTS"
                                                                           : dtr ? "DTR"
                                                                                 : "RTS"));
        settings.dtr = settings.rts = true;
    }
    ComPort_ExclusiveLock(port, "comport term");
}

std::string banner(ComPort* port, const PortTarget& target, const LiveSettings& s) {
    if (target.isPipe()) return target.describe() + " open (a pipe)";
    return target.describe() + " open at " + formatLine(s.line) + ", RTS/CTS " +
           (ComPort_GetRTSCTS(port) ? "on" : "off") + ", XON/XOFF " +
           (ComPort_GetXONXOFF(port) ? "on" : "off") + (s.dtr ? "" : ", DTR off") +
           (s.rts || s.rtsCts ? "" : ", RTS off");
}

} // namespace tool
