// A ComPort object driven as a client program drives it: created, initialised,
// pointed at a pty slave under a COM name, opened at 115200 8N1, and on
// destruction closed, ended and freed.
#pragma once

#include "port/owned_port.h"

#include <comport.h>

#include <memory>
#include <string>

namespace bench {

// Silences the reader threads' end-of-thread notices for this process.
void quietNotices();

class LibPort {
  public:
    // Any port number but 9 (the pipe); 1..8 also save and restore the settings.
    LibPort(int portNumber, const std::string& slavePath);
    LibPort(const LibPort&) = delete;
    LibPort& operator=(const LibPort&) = delete;

    ComPort* get() const { return port_.get(); }

  private:
    std::string name_; // mapped before the object is made
    tool::OwnedPort port_;
};

// The event-driven client's step: sleeps until the port has input (at most
// timeoutMs), then takes what is queued into buffer. 0 when nothing came.
int32_t receiveWhenReady(ComPort* port, void* buffer, int32_t maxBytes, uint32_t timeoutMs);

// An initialised object with no port open (its reader thread running).
class LibObject {
  public:
    LibObject();
    LibObject(const LibObject&) = delete;
    LibObject& operator=(const LibObject&) = delete;
    ComPort* get() const { return port_.get(); }

  private:
    tool::OwnedPort port_;
};

} // namespace bench
