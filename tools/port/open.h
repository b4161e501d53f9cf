// Opening a port: the reason for a refused open in words, the tool's port
// object with the open the subcommands make, and a handle of the tool's own
// on a device.
#pragma once

#include "port/line_state.h"
#include "port/owned_port.h"
#include "port/target.h"

#include <comport.h>
#include <comport_os.h>

#include <string>

namespace tool {

// The reason for a DosOpen failure, in words.
std::string openErrorText(APIRET rc, bool pipe);
std::string openErrorText(APIRET rc, const PortTarget& target); // by the kind of port

// Replaces the reader thread's end-of-thread notice (normally a line on
// standard error) with nothing, for the subcommands whose output is not a
// transcript.
void silenceNotices();

// The tool's port object (port/owned_port.h), with the open the subcommands make.
class PortObject : public OwnedPort {
  public:
    PortObject();                       // a Failure when no object can be made
    explicit PortObject(SOMClass* cls); // of cls, derived from ComPort
    // SetComPortInfo; a Failure when the port did not open (IsOpen is 0).
    void open(const PortTarget& target, const LineSettings& line);
};

// A handle of our own on an existing device (never the class's), open for
// this object's life: DosOpen as the class opens a port, read/write, shared.
class OwnHandle {
  public:
    explicit OwnHandle(const std::string& name);
    ~OwnHandle();
    OwnHandle(const OwnHandle&) = delete;
    OwnHandle& operator=(const OwnHandle&) = delete;

    explicit operator bool() const { return rc_ == NO_ERROR; }
    APIRET result() const { return rc_; } // the open's
    HFILE get() const { return handle_; }

  private:
    HFILE handle_ = 0;
    APIRET rc_;
};

} // namespace tool
