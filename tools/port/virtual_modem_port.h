// The library's virtual modem (<comport_virtual.h>) behind a port name for
// as long as this object lives: the demo's modem and term --virtual-modem.
#pragma once

#include "command_line.h"

#include <comport_virtual.h>

#include <string>

namespace tool {

class VirtualModem {
  public:
    enum class On : uint32_t { Device = COMPORT_MODEM_ON_DEVICE, Pty = COMPORT_MODEM_ON_PTY };

    // Throws Failure when the modem cannot be started.
    VirtualModem(const std::string& comName, On where, bool echo) {
        switch (APIRET rc = ComPortStartVirtualModem(comName.c_str(), static_cast<uint32_t>(where),
                                                     echo ? 1 : 0, &modem_)) {
        case NO_ERROR:
            return;
        case ERROR_GEN_FAILURE:
            throw Failure("no pseudo-terminal available");
        case ERROR_INVALID_NAME:
            throw Failure("cannot register the virtual modem as " + comName);
        default:
            throw Failure(std::string("cannot start the virtual modem: ") + OsErrorText(rc));
        }
    }
    ~VirtualModem() { ComPortStopVirtualModem(modem_); }
    VirtualModem(const VirtualModem&) = delete;
    VirtualModem& operator=(const VirtualModem&) = delete;

    // The pseudo-terminal the name stands for (On::Pty), else "".
    std::string path() const { return ComPortVirtualModemPath(modem_); }

  private:
    ComPortVirtualModem* modem_ = nullptr;
};

} // namespace tool
