// What the subcommands share about ports: turning the PORT argument into the
// port number and name the class opens, checking that it can be opened (the
// class itself reports nothing), and one ComPort object's life.
#pragma once

#include "os_services.h"
#include "port/owned_port.h"

#include <comport.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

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

// A port server's address, or a name mapped to one (the services layer says).
bool isNetworkName(std::string_view name);
// The HOST of a well-formed rfc2217://HOST:PORT or tcp://HOST:PORT
// (brackets taken off an IPv6 address); nullopt for a malformed one.
std::optional<std::string> networkHost(std::string_view url);
// Whether the name resolver knows host.
bool hostResolves(const std::string& host);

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

// Line settings as SetComPortInfo takes them.
struct LineSettings {
    uint32_t bitRate = 115200;
    int32_t parity = 0; // 0 none, 1 even, 2 odd, 3 mark, 4 space
    int32_t dataBits = 8;
    int32_t stopBits = 1;
};
std::string formatLine(const LineSettings& line); // "115200 8N1"

// The line a prepared serial target has now, read on a handle of our own
// with the requests the class saves it with; nullopt when the driver does
// not say. 1.5 stop bits read as 1.
std::optional<LineSettings> readLineSettings(const PortTarget& target);
// The bit rate and line the driver holds on the open port, read back through
// the handle the class lends (a set the driver refuses leaves the old
// setting, and the class reports nothing). What the driver does not tell
// keeps the value asked for.
LineSettings heldLine(ComPort* port, const LineSettings& asked);
// The parts of `asked` the driver did not take, one sentence each ("bit rate
// 230400 refused by the driver; the port stays at 9600"); none when it took
// them all.
std::vector<std::string> refusals(const LineSettings& asked, const LineSettings& held);

// "CTS on, DSR on, RI off, DCD on" from a ModemStatus byte.
std::string formatModemLines(uint32_t status);

// True when the network port's connection has ended (the server closed it
// or the network failed); false for every other kind of port.
bool connectionClosed(ComPort* port);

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
    PortObject(); // a Failure when no object can be made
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
