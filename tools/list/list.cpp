// comport list: the COM names that lead somewhere (or are mapped to nothing
// that exists), and the serial devices the system has, described from
// sysfs the way pyserial's list_ports -v describes them. Nothing is opened.
#include "command_line.h"
#include "commands.h"
#include "io/printable.h"
#include "list/device_match.h"
#include "list/serial_devices.h"
#include "port/network.h"
#include "port/target.h"
#include "term/profile_file.h"
#include "term/profiles.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

extern char** environ;

namespace tool {

const char* const kListUsage = R"(usage: comport list [--json]

Lists the names COM1 to COM32 that resolve to an existing device or to a
network port (through COMPORT_DEVICE_COMn, or the default /dev/ttyS<n-1>;
a /dev/ttyS node with no UART behind it is left out), and every COMn that
COMPORT_DEVICE_COMn maps, marked "missing" when nothing is there. Then the serial devices the system has (from /sys/class/tty), with
their driver and, for USB devices, VID:PID, serial number, manufacturer,
product, the /dev/serial/by-id name and the profiles of comport term's
configuration file that would open it. Nothing is opened, and no network
port is connected to.

  --json   the same as one JSON object, for scripts
  --help   show this help
)";

namespace {

constexpr uint32_t kHighestDefault = 32;
constexpr const char* kDevicePrefix = "COMPORT_DEVICE_";

struct ComEntry {
    std::string name;
    std::string path;
    std::string origin;   // the variable, or "default"
    bool network = false; // rfc2217:// or tcp://, listed without connecting
    bool present = false;
    bool noUart = false; // a serial-core node with nothing behind it
};

// COM1..COM32, and every COMn an environment variable maps.
std::vector<uint32_t> comNumbers() {
    std::set<uint32_t> numbers;
    for (uint32_t n = 1; n <= kHighestDefault; ++n)
        numbers.insert(n);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind(kDevicePrefix, 0) != 0) continue;
        const size_t prefix = std::string_view(kDevicePrefix).size();
        const std::string name = entry.substr(prefix, entry.find('=') - prefix);
        uint32_t n = 0;
        if (OsParseComName(name.c_str(), &n)) numbers.insert(n);
    }
    return {numbers.begin(), numbers.end()};
}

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
        e.origin = value && *value ? variable : "default";
        e.network = isNetworkName(e.name);
        struct stat st {};
        e.present = e.network || ::stat(e.path.c_str(), &st) == 0;
        e.noUart = !e.network && e.present && S_ISCHR(st.st_mode) && noUartBehind(st.st_rdev);
        // A default that leads nowhere, or to a node with no UART, is no
        // news; a mapping that does is.
        if ((e.present && !e.noUart) || e.origin != "default") entries.push_back(e);
    }
    return entries;
}

// The profile file, checked as term reads it. A mistake in it is said, and
// the devices are listed without profiles: a listing is wanted most when
// something is wrong.
std::optional<ProfileFile> loadProfiles() {
    const std::string path = configPath();
    if (path.empty()) return std::nullopt;
    try {
        std::optional<ProfileFile> file = ProfileFile::load(path);
        if (file) checkTermProfiles(*file);
        return file;
    } catch (const ConfigError& e) {
        std::fprintf(stderr, "comport list: %s (profiles not shown)\n", e.what());
        return std::nullopt;
    }
}

// A profile's device as a path, when it is a local device: the COM name
// resolved, the name or path as term reads it. Nothing is opened.
std::optional<std::string> devicePathOf(const std::string& port) {
    try {
        PortTarget target = parsePort(port);
        if (target.kind == PortTarget::Kind::Path) return target.path;
        char path[PATH_MAX] = {};
        if (target.kind == PortTarget::Kind::Com &&
            OsResolveDeviceName(target.openName.c_str(), path, sizeof path) == NO_ERROR)
            return std::string(path);
    } catch (const UsageError&) {
    }
    return std::nullopt;
}

// Both lead to one character device (a by-id link and its node, say).
bool sameDevice(const std::string& a, const std::string& b) {
    struct stat x {
    }, y{};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && S_ISCHR(x.st_mode) &&
           S_ISCHR(y.st_mode) && x.st_rdev == y.st_rdev;
}

// The profiles that would open the device: by their match rule, or by a
// device path that leads to its node.
std::vector<std::string> profilesOf(const SerialDevice& d, const std::optional<ProfileFile>& file) {
    std::vector<std::string> names;
    if (!file) return names;
    for (const Profile& p : file->profiles()) {
        for (const ProfileEntry& e : file->settingsFor(&p)) {
            bool leads = false;
            if (e.key == "match") leads = DeviceMatch::parse(e.value).matches(d);
            if (e.key == "device") {
                const std::optional<std::string> path = devicePathOf(e.value);
                leads = path && sameDevice(*path, d.node);
            }
            if (leads) names.push_back(p.name);
        }
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

void printText(const std::vector<ComEntry>& names, const std::vector<SerialDevice>& devices,
               const std::optional<ProfileFile>& profiles) {
    for (const ComEntry& e : names) {
        std::string origin = e.origin == "default" ? "default" : "from " + e.origin;
        if (e.network) origin += "; a network port, not connected to";
        if (!e.present) origin += "; missing: nothing is there";
        if (e.noUart) origin += "; no UART behind " + e.path;
        if (e.name == "COM9")
            origin += "; port 9 means a pipe to the class, so term and status open it by path";
        std::printf("%-6s %s  (%s)\n", e.name.c_str(), printable(e.path).c_str(),
                    printable(origin).c_str());
    }
    std::printf("serial devices:%s\n", devices.empty() ? " none found" : "");
    for (const SerialDevice& d : devices) {
        std::string line = d.path;
        if (!d.driver.empty()) line += "  driver " + d.driver;
        if (d.vid && d.pid) line += "  " + *d.vid + ":" + *d.pid;
        if (d.serial) line += "  serial " + *d.serial;
        if (d.manufacturer) line += "  manufacturer \"" + *d.manufacturer + "\"";
        if (d.product) line += "  product \"" + *d.product + "\"";
        if (!d.byId.empty()) line += "  " + d.byId.front();
        const std::vector<std::string> leading = profilesOf(d, profiles);
        if (!leading.empty())
            line += (leading.size() == 1 ? "  profile " : "  profiles ") + joined(leading);
        std::printf("%s\n", printable(line).c_str());
    }
}

// A JSON string. A byte that is not part of valid UTF-8 is taken as the
// Latin-1 character of that value, so the output stays valid JSON.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8Length(text, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (n == 0 || c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out + "\"";
}

std::string jsonValue(const std::optional<std::string>& text) {
    return text ? jsonString(*text) : "null";
}

std::optional<std::string> byId(const SerialDevice& d) {
    return d.byId.empty() ? std::nullopt : std::optional(d.byId.front());
}

void printJson(const std::vector<ComEntry>& names, const std::vector<SerialDevice>& devices,
               const std::optional<ProfileFile>& profiles) {
    std::string out = "{\"com_names\": [";
    for (size_t i = 0; i < names.size(); ++i) {
        const ComEntry& e = names[i];
        out += std::string(i ? ", " : "") + "{\"name\": " + jsonString(e.name) +
               ", \"path\": " + jsonString(e.path) + ", \"origin\": " + jsonString(e.origin) +
               ", \"network\": " + (e.network ? "true" : "false") +
               ", \"missing\": " + (e.present ? "false" : "true") +
               ", \"no_uart\": " + (e.noUart ? "true" : "false") + "}";
    }
    out += "], \"devices\": [";
    for (size_t i = 0; i < devices.size(); ++i) {
        const SerialDevice& d = devices[i];
        out += std::string(i ? ", " : "") + "{\"device\": " + jsonString(d.path) +
               ", \"driver\": " +
               jsonValue(d.driver.empty() ? std::nullopt : std::optional(d.driver)) +
               ", \"vid\": " + jsonValue(d.vid) + ", \"pid\": " + jsonValue(d.pid) +
               ", \"serial\": " + jsonValue(d.serial) +
               ", \"manufacturer\": " + jsonValue(d.manufacturer) +
               ", \"product\": " + jsonValue(d.product) + ", \"by_id\": " + jsonValue(byId(d)) +
               ", \"profiles\": [";
        const std::vector<std::string> leading = profilesOf(d, profiles);
        for (size_t k = 0; k < leading.size(); ++k)
            out += (k ? ", " : "") + jsonString(leading[k]);
        out += "]}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

} // namespace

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
    const std::vector<ComEntry> names = comEntries();
    const std::vector<SerialDevice> devices = serialDevices(systemRoot());
    const std::optional<ProfileFile> profiles = loadProfiles();
    if (json)
        printJson(names, devices, profiles);
    else
        printText(names, devices, profiles);
    return kExitOk;
}

} // namespace tool
