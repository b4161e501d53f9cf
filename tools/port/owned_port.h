// One ComPort object held as a client program holds one, from OS2COMInit to
// somFree: made and ended through the class's dispatched calls, the port
// closed before OS2COMExit, so that its final flush finds nothing of ours
// still waiting to go out. The tool's ports and the benchmarks' are these.
#pragma once

#include <comport.h>

namespace tool {

class OwnedPort {
  public:
    // Null (get() and the bool are false) when no object could be made.
    OwnedPort() : OwnedPort(ComPortNewClass(ComPort_MajorVersion, ComPort_MinorVersion)) {}
    // An object of cls: ComPort or a class derived from it.
    explicit OwnedPort(SOMClass* cls)
        : port_(cls ? reinterpret_cast<ComPort*>(SOMClass_somNew(cls)) : nullptr) {
        if (port_) ComPort_OS2COMInit(port_);
    }
    ~OwnedPort() {
        if (!port_) return;
        ComPort_ClosePort(port_);
        ComPort_OS2COMExit(port_);
        SOMObject_somFree(port_);
    }
    OwnedPort(const OwnedPort&) = delete;
    OwnedPort& operator=(const OwnedPort&) = delete;

    ComPort* get() const { return port_; }
    explicit operator bool() const { return port_ != nullptr; }

  private:
    ComPort* const port_;
};

} // namespace tool
