// One open of the port for comport term: the tool's own descriptor with
// its lock, HUPCL kept clear on request, the class's port opened and set.
#pragma once

#include "io/console.h"
#include "port/open.h"
#include "port/target.h"
#include "port/watch.h"
#include "term/live_settings.h"
#include "term/options.h"

#include <comport.h>
#include <string>
#include <termios.h>
#include <vector>

namespace tool {

// picocom's --noreset: with HUPCL clear, the last close of the device (the
// tool's own descriptor, closed after the class's) does not drop DTR. Cleared
// at the open and again once the class has closed the port, since the class
// puts back the modes it found.
//
// picocom's quit key: keepAsIs() takes the port's modes and modem lines as
// they are now, and they are put back once the class has closed the port
// (with HUPCL clear, so the last close drops nothing).
class KeepLinesOnClose {
  public:
    KeepLinesOnClose(int fd, bool on) : fd_(fd), on_(on) {
        if (on_) clear();
    }
    ~KeepLinesOnClose();
    KeepLinesOnClose(const KeepLinesOnClose&) = delete;
    KeepLinesOnClose& operator=(const KeepLinesOnClose&) = delete;

    void keepAsIs();

  private:
    void clear() const;
    int fd_;
    bool on_;
    bool keep_ = false;
    termios modes_{};
    int lines_ = 0;
    bool linesRead_ = false;
};

// One open of the port; the keyboard (raw or not) is the caller's.
class Session {
  public:
    Session(const PortTarget& target, const TermOptions& o, LiveSettings& settings, bool reopening);
    // The reader resumed before the object's OS2COMExit, which waits for it.
    ~Session() {
        ComPort_ExclusiveUnLock(object_.get());
        ComPort_OS2COMResume(object_.get());
    }

    ComPort* port() const { return object_.get(); }
    const PortWatch& watch() const { return watch_; }
    // The port's settings and lines stay as they are now after the close.
    void leaveAsIs() { keepLines_.keepAsIs(); }
    void sayRefusals() const {
        for (const std::string& text : refusals_)
            say(text);
    }

  private:
    std::vector<std::string> refusals_; // what the driver did not take of the open's settings
    PortWatch watch_;                   // locked before the class opens the device
    KeepLinesOnClose keepLines_;        // after the class's close, before the watch's
    PortObject object_;
};

std::string banner(ComPort* port, const PortTarget& target, const LiveSettings& s);

} // namespace tool
