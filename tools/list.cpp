// comport list: the COM names that lead somewhere (or are mapped to nothing
// that exists), and the serial devices the system has, described from
// sysfs the way pyserial's list_ports -v describes them. Nothing is opened.
#include "commands.h"
#include "options.h"
#include "port.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

// Declared outside the namespace on purpose: inside it this would name a different variable,
// tool::environ, and not the C library's.
extern char** environ;

namespace tool {

const char* const kListUsage = R"(usage: comport list [--json]

Lists the names COM1 to COM32 that resolve to an existing device or to a
network port (through COMPORT_DEVICE_COMn, or the default /dev/ttyS<n-1>;
a /dev/ttyS node with no UART behind it is left out), and every COMn that
COMPORT_DEVICE_COMn maps, marked "missing" when nothing is there. Then the serial devices the system has (from /sys/class/tty), with
their driver and, for USB devices, VID:PID, serial number, manufacturer,
product and the /dev/serial/by-id name. Nothing is opened, and no network
port is connected to.

  --json   the same as one JSON object, for scripts
  --help   show this help
)";

namespace {

namespace fs = std::filesystem;

// The usage text above spells this bound out as COM32, so the two have to change together.
constexpr uint32_t kHighestDefault = 32;
constexpr const char* kDevicePrefix = "COMPORT_DEVICE_";

// One COM name and where it leads. For a network port, present is set without any check, and
// noUart can only be true when the node exists.
struct ComEntry {
    std::string name;
    std::string path;
    std::string origin;   // the variable, or "default"
    bool network = false; // rfc2217:// or tcp://, listed without connecting
    bool present = false;
    bool noUart = false; // a serial-core node with nothing behind it
};

// One entry of /sys/class/tty. An unset optional means the attribute could not be read, which the
// JSON shows as null; an empty driver means that none was found.
struct Device {
    std::string path; // /dev/NAME
    std::string driver;
    std::optional<std::string> vid, pid, serial, manufacturer, product, byId;
};

// Where sysfs and /dev are read: the system's own, or a tree made for tests.
fs::path systemRoot() {
    // secure_getenv gives null in a program running with raised privileges (setuid, for one), so
    // the variable cannot redirect the listing there. An empty value counts as unset.
    const char* root = secure_getenv("COMPORT_LIST_ROOT");
    return root && *root ? fs::path(root) : fs::path("/");
}

// COM1..COM32, and every COMn an environment variable maps.
std::vector<uint32_t> comNumbers() {
    // The set removes duplicates and sorts: a mapped COM3 is listed once, in its place, and a
    // mapped COM40 comes after COM32.
    std::set<uint32_t> numbers;
    for (uint32_t n = 1; n <= kHighestDefault; ++n)
        numbers.insert(n);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind(kDevicePrefix, 0) != 0) continue;
        // For "COMPORT_DEVICE_COM40=/dev/ttyUSB0" the prefix is 15 characters and '=' is at 20, so
        // the name is the 5 characters "COM40".
        const size_t prefix = std::string_view(kDevicePrefix).size();
        const std::string name = entry.substr(prefix, entry.find('=') - prefix);
        uint32_t n = 0;
        if (OsParseComName(name.c_str(), &n)) numbers.insert(n);
    }
    return {numbers.begin(), numbers.end()};
}

// Resolves each candidate number and keeps those worth showing. Names that do not resolve are
// skipped, and the order is that of comNumbers, by number.
std::vector<ComEntry> comEntries() {
    std::vector<ComEntry> entries;
    for (uint32_t n : comNumbers()) {
        ComEntry e;
        e.name = "COM" + std::to_string(n);
        char path[PATH_MAX] = {};
        if (OsResolveDeviceName(e.name.c_str(), path, sizeof path) != NO_ERROR) continue;
        e.path = path;
        const std::string variable = kDevicePrefix + e.name;
        const char* value = std::getenv(variable.c_str());
        // An empty variable counts as no mapping here, so such an entry is held to the stricter
        // rule for defaults below.
        e.origin = value && *value ? variable : "default";
        e.network = isNetworkName(e.name);
        struct stat st {};
        // A network name is taken as present without a stat, because its path is no file. The next
        // line reads st only after a stat that succeeded, which the order of its conditions
        // ensures.
        e.present = e.network || ::stat(e.path.c_str(), &st) == 0;
        e.noUart = !e.network && e.present && S_ISCHR(st.st_mode) && noUartBehind(st.st_rdev);
        // A default that leads nowhere, or to a node with no UART, is no
        // news; a mapping that does is.
        if ((e.present && !e.noUart) || e.origin != "default") entries.push_back(e);
    }
    return entries;
}

// Reads the first line of a sysfs attribute, without trailing blanks. A file that is missing or
// has no content gives nullopt, while one holding just a newline gives an empty string, so callers
// can tell the two apart.
std::optional<std::string> readLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

// Gives the last component of what a sysfs link points at, such as the driver's name for a
// "driver" link. A link that is missing or broken gives an empty string, which callers take as
// "none".
std::string linkName(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    return ec ? std::string() : target.filename().string();
}

// A serial-core port whose type is 0 has no UART behind it: the node exists
// but nothing answers there.
bool hasHardware(const fs::path& ttyEntry) {
    // Entries without a type file count as hardware; only an explicit "0" rules a port out.
    const std::optional<std::string> type = readLine(ttyEntry / "type");
    return !type || *type != "0";
}

// The by-id links of the system, by the device name they point at.
std::optional<std::string> byIdName(const fs::path& root, const std::string& deviceName) {
    // With the error code, a missing by-id directory gives an empty range instead of an exception,
    // and the result is nullopt.
    std::error_code ec;
    for (const auto& link : fs::directory_iterator(root / "dev/serial/by-id", ec)) {
        // Only the link's own text is read, so "../../ttyUSB0" is compared as "ttyUSB0" whether or
        // not the node exists. The path returned is written from /dev, even when root is another
        // tree.
        const fs::path target = fs::read_symlink(link.path(), ec);
        if (!ec && target.filename() == deviceName)
            return "/dev/serial/by-id/" + link.path().filename().string();
    }
    return std::nullopt;
}

// Fills in what sysfs knows about one tty entry. Each part is optional: whatever cannot be read
// stays unset, and the device is still listed by its path.
Device describe(const fs::path& root, const fs::path& ttyEntry) {
    Device d;
    const std::string name = ttyEntry.filename().string();
    d.path = "/dev/" + name;
    std::error_code ec;
    // The link is resolved to its real place in the device tree because the steps below climb by
    // parent_path, which works on the text of the path and would go wrong on an unresolved link.
    const fs::path device = fs::canonical(ttyEntry / "device", ec);
    if (ec) return d;
    // Newer kernels put serial-core ports on a bus of their own (drivers
    // "port" and "ctrl"); the hardware's driver is the first one above.
    auto serialBase = [](const std::string& name) { return name == "port" || name == "ctrl"; };
    d.driver = linkName(device / "driver");
    // Climbs until a driver other than "port" or "ctrl" turns up. Levels without a driver link
    // leave the name as it is, and the climb ends at the root, where no relative path is left.
    for (fs::path up = device.parent_path(); serialBase(d.driver) && up.has_relative_path();
         up = up.parent_path()) {
        const std::string above = linkName(up / "driver");
        if (!above.empty()) d.driver = above;
    }
    // A USB serial converter's port sits below the USB interface; a CDC ACM
    // device is the interface itself. The USB device is the interface's parent.
    const std::string subsystem = linkName(device / "subsystem");
    // For a converter, a device at .../1-1/1-1:1.0/ttyUSB0 gives interface 1-1:1.0; for CDC ACM
    // the device already is 1-1:1.0. Either way the parent, 1-1, is the directory that has
    // idVendor and the other attributes.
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
    // Looked up by node name and outside the USB branch, so it does not depend on the subsystem
    // having been recognised.
    d.byId = byIdName(root, name);
    return d;
}

// Collects the tty entries that have a device and hardware behind them. If the class directory
// cannot be opened the list is empty, which printText reports as "none found".
std::vector<Device> serialDevices() {
    const fs::path root = systemRoot();
    std::vector<Device> devices;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "sys/class/tty", ec)) {
        // Entries without a device link, such as the virtual consoles, have no hardware of their
        // own and are left out.
        if (!fs::exists(entry.path() / "device", ec)) continue;
        if (!hasHardware(entry.path())) continue;
        devices.push_back(describe(root, entry.path()));
    }
    // Directory order is unspecified, so sorting keeps the output stable. The comparison is by
    // text: /dev/ttyUSB10 comes before /dev/ttyUSB2.
    std::sort(devices.begin(), devices.end(),
              [](const Device& a, const Device& b) { return a.path < b.path; });
    return devices;
}

void printText(const std::vector<ComEntry>& names, const std::vector<Device>& devices) {
    for (const ComEntry& e : names) {
        std::string origin = e.origin == "default" ? "default" : "from " + e.origin;
        if (e.network) origin += "; a network port, not connected to";
        // Only names mapped by a variable get this note or the next one, since comEntries has
        // already dropped defaults with those conditions.
        if (!e.present) origin += "; missing: nothing is there";
        if (e.noUart) origin += "; no UART behind " + e.path;
        if (e.name == "COM9")
            origin += "; port 9 means a pipe to the class, so term and status open it by path";
        std::printf("%-6s %s  (%s)\n", e.name.c_str(), e.path.c_str(), origin.c_str());
    }
    std::printf("serial devices:%s\n", devices.empty() ? " none found" : "");
    for (const Device& d : devices) {
        std::string line = d.path;
        if (!d.driver.empty()) line += "  driver " + d.driver;
        // The IDs are shown only as a pair; the JSON form reports each one separately.
        if (d.vid && d.pid) line += "  " + *d.vid + ":" + *d.pid;
        if (d.serial) line += "  serial " + *d.serial;
        if (d.manufacturer) line += "  manufacturer \"" + *d.manufacturer + "\"";
        if (d.product) line += "  product \"" + *d.product + "\"";
        if (d.byId) line += "  " + *d.byId;
        std::printf("%s\n", line.c_str());
    }
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// An absent value becomes a bare null, and an empty one the string "", which keeps the distinction
// readLine makes.
std::string jsonValue(const std::optional<std::string>& text) {
    return text ? jsonString(*text) : "null";
}

void printJson(const std::vector<ComEntry>& names, const std::vector<Device>& devices) {
    std::string out = "{\"com_names\": [";
    for (size_t i = 0; i < names.size(); ++i) {
        const ComEntry& e = names[i];
        // The std::string around the separator is needed because two character pointers cannot be
        // joined with +. "missing" is the inverse of present.
        out += std::string(i ? ", " : "") + "{\"name\": " + jsonString(e.name) +
               ", \"path\": " + jsonString(e.path) + ", \"origin\": " + jsonString(e.origin) +
               ", \"network\": " + (e.network ? "true" : "false") +
               ", \"missing\": " + (e.present ? "false" : "true") +
               ", \"no_uart\": " + (e.noUart ? "true" : "false") + "}";
    }
    out += "], \"devices\": [";
    for (size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        out += std::string(i ? ", " : "") + "{\"device\": " + jsonString(d.path) +
               ", \"driver\": " +
               jsonValue(d.driver.empty() ? std::nullopt : std::optional(d.driver)) +
               ", \"vid\": " + jsonValue(d.vid) + ", \"pid\": " + jsonValue(d.pid) +
               ", \"serial\": " + jsonValue(d.serial) +
               ", \"manufacturer\": " + jsonValue(d.manufacturer) +
               ", \"product\": " + jsonValue(d.product) + ", \"by_id\": " + jsonValue(d.byId) + "}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

} // namespace

// Reads the arguments before looking at the system, so a usage error or --help does no scanning.
// --help takes effect as soon as it is reached: "--json --help" prints the usage text and no JSON.
int runList(Args args) {
    bool json = false;
    ArgReader r(args);
    while (!r.done()) {
        if (!r.next()) throw UsageError("unexpected argument \"" + std::string(r.name()) + "\"");
        if (r.name() == "--json") {
            r.noValue();
            json = true;
            continue;
        }
        if (r.name() != "--help") r.unknown();
        std::fputs(kListUsage, stdout);
        return kExitOk;
    }
    // Both lists are complete before anything is printed, so an exception while gathering them
    // leaves no partial output.
    const std::vector<ComEntry> names = comEntries();
    const std::vector<Device> devices = serialDevices();
    if (json)
        printJson(names, devices);
    else
        printText(names, devices);
    return kExitOk;
}

} // namespace tool
