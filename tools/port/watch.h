// The tool's own descriptor of a serial device, held for a whole session:
// it carries the port-in-use lock (flock, the convention picocom and tio
// follow, so that each refuses the others) and, with --noreset, HUPCL kept
// clear. Input and hang-up are the library's to tell (OsQueryDescriptor,
// OsQueryDeviceGone); nothing here looks for them.
#pragma once

#include "port/target.h"

namespace tool {

class PortWatch {
  public:
    // Opens the device of a prepared serial target and, unless lock is
    // false, takes the lock: a Failure "<port>: in use by another program"
    // when another program holds it. A pipe, network or virtual target gets
    // no descriptor (fd() is -1): nothing to lock.
    PortWatch(const PortTarget& target, bool lock);
    ~PortWatch();
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Whether the device of a prepared target is a terminal (a serial port or
// a pty) rather than some other character device.
bool isSerialDevice(const PortTarget& target);

} // namespace tool
