// The PORT argument the subcommands share: turning it into the port number
// and name the class opens, and checking that it can be opened (the class
// itself reports nothing).
#pragma once

#include <comport_os.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace tool {

// The slot through which a device given by path is opened. Ports 1 to 8 are
// the ones whose driver settings the class saves before the open and puts
// back after the close, so a device path is registered in this process under
// one of them; the registration is this process's own and changes nothing
// for any other program.
inline constexpr int32_t kPathSlot = 8;

// Keeps the device's kernel descriptor open (OsHoldDevice) from the tool's
// trial open until the class has opened the port, so that the driver sees
// one open: DTR and RTS rise once, as for stty. Released at the latest when
// the last copy of the target goes.
class DeviceHold {
  public:
    explicit DeviceHold(const std::string& name) { OsHoldDevice(name.c_str(), &id_); }
    ~DeviceHold() { release(); }
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;
    void release() { OsReleaseDevice(std::exchange(id_, 0u)); }

  private:
    uint32_t id_ = 0;
};

struct PortTarget {
    // Path: device or socket, decided when prepared. Network: rfc2217:// or
    // tcp://, opened through the slot.
    enum class Kind { Com, Pipe, Path, Network };

    Kind kind = Kind::Com;
    std::string label;                // the port as the user named it
    std::string path;                 // where it resolves in the file system
    std::string openName;             // the name the class opens: COMn, or the pipe name
    int32_t number = 0;               // the port number for SetComPortInfo: 1..8 or PIPE_PORT
    std::shared_ptr<DeviceHold> hold; // from the trial open to the class's open

    bool isPipe() const { return kind == Kind::Pipe; }
    bool isNetwork() const { return kind == Kind::Network; }
    // "COM7 (/dev/ttyS6)", or the path alone when the label is the path.
    std::string describe() const;
};

// Reads PORT: COMn (any case, n >= 1), \PIPE\name, an absolute path (a
// serial device, or a Unix-domain socket used as a pipe), or a port server's
// rfc2217://HOST:PORT or tcp://HOST:PORT. A malformed name is a UsageError.
PortTarget parsePort(std::string_view arg);

// Resolves the target and checks, before the class is involved, that it
// exists and can be opened: a Failure naming the port and the reason
// ("comport: COM7 (/dev/ttyS6): no such device") otherwise. A device named
// by path, or by a COM number outside 1..8, is registered under COM8 here.
// A device is tried with DosOpen on a handle of our own; a socket is only
// looked at, since connecting would count as a call for the peer. A network
// port is registered under COM8 and left to the open to connect.
void preparePort(PortTarget& target);

// True for a serial-core node with no UART behind it (/dev/ttyS2 on a PC
// with two ports): sysfs gives its type as 0. Read from the system's sysfs,
// or from the tree COMPORT_LIST_ROOT names (for tests).
bool noUartBehind(dev_t device);

} // namespace tool
