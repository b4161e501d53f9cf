// comport list: the COM names that lead somewhere, and the serial devices
// the system has. Nothing is opened.
#include "commands.h"
#include "options.h"
#include "port.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tool {

const char* const kListUsage = R"(usage: comport list

Lists the names COM1 to COM32 that resolve to an existing device or to a
network port (through COMPORT_DEVICE_COMn, or the default /dev/ttyS<n-1>),
then the serial devices
the system has (from /sys/class/tty). Nothing is opened.

  --help   show this help
)";

namespace {

constexpr int kHighestListed = 32;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void listComNames() {
    for (int n = 1; n <= kHighestListed; ++n) {
        const std::string name = "COM" + std::to_string(n);
        char path[PATH_MAX] = {};
        if (OsResolveDeviceName(name.c_str(), path, sizeof path) != NO_ERROR) continue;
        const bool network = isNetworkName(path); // listed without connecting
        if (!network && !exists(path)) continue;
        const std::string variable = "COMPORT_DEVICE_" + name;
        std::string origin = std::getenv(variable.c_str()) ? "from " + variable : "default";
        if (network) origin += "; a network port, not connected to";
        if (n == PIPE_PORT)
            origin += "; port 9 means a pipe to the class, so term and status open it by path";
        std::printf("%-6s %s  (%s)\n", name.c_str(), path, origin.c_str());
    }
}

// A serial-core port whose type is 0 has no UART behind it: the node exists
// but nothing answers there.
bool hasHardware(const std::filesystem::path& ttyClassEntry) {
    std::ifstream type(ttyClassEntry / "type");
    int value = -1;
    if (!(type >> value)) return true; // not a serial-core port (USB, ACM, ...)
    return value != 0;
}

std::vector<std::string> serialDevices() {
    std::vector<std::string> devices;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/tty", ec)) {
        if (!std::filesystem::exists(entry.path() / "device", ec)) continue;
        if (!hasHardware(entry.path())) continue;
        devices.push_back("/dev/" + entry.path().filename().string());
    }
    std::sort(devices.begin(), devices.end());
    return devices;
}

} // namespace

int runList(Args args) {
    ArgReader r(args);
    while (!r.done()) {
        if (!r.next()) throw UsageError("unexpected argument \"" + std::string(r.name()) + "\"");
        if (r.name() != "--help") r.unknown();
        std::fputs(kListUsage, stdout);
        return kExitOk;
    }
    listComNames();
    const std::vector<std::string> devices = serialDevices();
    std::printf("serial devices:%s\n", devices.empty() ? " none found" : "");
    for (const std::string& device : devices)
        std::printf("%s\n", device.c_str());
    return kExitOk;
}

} // namespace tool
