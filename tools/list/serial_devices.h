// The serial devices the system has, read from sysfs the way pyserial's
// list_ports -v reads them: driver and, for USB devices, VID:PID, serial
// number, manufacturer, product and /dev/serial/by-id names. Nothing is
// opened. `comport list` shows them; device matching chooses among them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

struct SerialDevice {
    std::string name; // ttyUSB0
    std::string path; // /dev/ttyUSB0, as the system names it
    std::string node; // the node under the root read: the same path, or <root>/dev/ttyUSB0
    std::string driver;
    std::optional<std::string> vid, pid, serial, manufacturer, product;
    std::vector<std::string> byId; // the /dev/serial/by-id/... links to it, sorted
};

// Where sysfs and /dev are read: "/", or the tree COMPORT_LIST_ROOT names
// for tests (ignored when the program runs set-id).
std::filesystem::path systemRoot();

// The devices of /sys/class/tty that have hardware behind them, in device
// name order (deviceNameBefore).
std::vector<SerialDevice> serialDevices(const std::filesystem::path& root);

// Natural order: numbers within names compare by value, so ttyUSB2 comes
// before ttyUSB10, and ttyACM0 before ttyS0 before ttyUSB0.
bool deviceNameBefore(std::string_view a, std::string_view b);

} // namespace tool
