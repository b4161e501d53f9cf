#include "list/serial_devices.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute. Opened without waiting and read only
// when it is a regular file, so a FIFO (or a device) planted in the tree
// read cannot hold the listing up.
std::optional<std::string> readLine(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!S_ISREG(st.st_mode) || text.empty()) return std::nullopt;
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string linkName(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    return ec ? std::string() : target.filename().string();
}

// A serial-core port whose type is 0 has no UART behind it: the node exists
// but nothing answers there.
bool hasHardware(const fs::path& ttyEntry) {
    const std::optional<std::string> type = readLine(ttyEntry / "type");
    return !type || *type != "0";
}

// The by-id links that point at the device, sorted.
std::vector<std::string> byIdNames(const fs::path& root, const std::string& deviceName) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& link : fs::directory_iterator(root / "dev/serial/by-id", ec)) {
        const fs::path target = fs::read_symlink(link.path(), ec);
        if (!ec && target.filename() == deviceName)
            names.push_back("/dev/serial/by-id/" + link.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

SerialDevice describe(const fs::path& root, const fs::path& ttyEntry) {
    SerialDevice d;
    d.name = ttyEntry.filename().string();
    d.path = "/dev/" + d.name;
    d.node = (root / "dev" / d.name).string();
    d.byId = byIdNames(root, d.name);
    std::error_code ec;
    const fs::path device = fs::canonical(ttyEntry / "device", ec);
    if (ec) return d;
    // Newer kernels put serial-core ports on a bus of their own (drivers
    // "port" and "ctrl"); the hardware's driver is the first one above.
    auto serialBase = [](const std::string& entry) { return entry == "port" || entry == "ctrl"; };
    d.driver = linkName(device / "driver");
    for (fs::path up = device.parent_path(); serialBase(d.driver) && up.has_relative_path();
         up = up.parent_path()) {
        const std::string above = linkName(up / "driver");
        if (!above.empty()) d.driver = above;
    }
    // A USB serial converter's port sits below the USB interface; a CDC ACM
    // device is the interface itself. The USB device is the interface's parent.
    const std::string subsystem = linkName(device / "subsystem");
    std::optional<fs::path> interface;
    if (subsystem == "usb-serial") interface = device.parent_path();
    if (subsystem == "usb") interface = device;
    if (interface) {
        const fs::path usb = interface->parent_path();
        d.vid = readLine(usb / "idVendor");
        d.pid = readLine(usb / "idProduct");
        d.serial = readLine(usb / "serial");
        d.manufacturer = readLine(usb / "manufacturer");
        d.product = readLine(usb / "product");
    }
    return d;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

fs::path systemRoot() {
    const char* root = secure_getenv("COMPORT_LIST_ROOT");
    return root && *root ? fs::path(root) : fs::path("/");
}

std::vector<SerialDevice> serialDevices(const fs::path& root) {
    std::vector<SerialDevice> devices;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "sys/class/tty", ec)) {
        if (!fs::exists(entry.path() / "device", ec)) continue;
        if (!hasHardware(entry.path())) continue;
        devices.push_back(describe(root, entry.path()));
    }
    std::sort(devices.begin(), devices.end(), [](const SerialDevice& a, const SerialDevice& b) {
        return deviceNameBefore(a.name, b.name);
    });
    return devices;
}

bool deviceNameBefore(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Compare the two numbers by value: without leading zeros, the
            // longer is larger, else the first differing digit decides.
            size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            std::string_view x = a.substr(i, ei - i), y = b.substr(j, ej - j);
            x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
            y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    return a < b; // equal by value ("tty01", "tty1"): still a strict order
}

} // namespace tool
