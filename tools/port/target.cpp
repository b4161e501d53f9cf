#include "port/target.h"

#include "command_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tool {

namespace {

constexpr size_t kMaxPipeName = 80; // what the class keeps of a pipe name

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string comName(int32_t n) {
    return "COM" + std::to_string(n);
}

[[noreturn]] void fail(const PortTarget& target, const std::string& reason) {
    throw Failure(target.describe() + ": " + reason);
}

std::string resolve(const PortTarget& target, const std::string& name) {
    char buffer[PATH_MAX] = {};
    const APIRET rc = OsResolveDeviceName(name.c_str(), buffer, sizeof buffer);
    if (rc == ERROR_INVALID_NAME) fail(target, "invalid name");
    if (rc != NO_ERROR) fail(target, "cannot resolve the name (error " + std::to_string(rc) + ")");
    return buffer;
}

// A device named by path is opened through the slot, registered here.
void useSlotFor(PortTarget& target) {
    target.number = kPathSlot;
    target.openName = comName(kPathSlot);
    if (OsRegisterDevicePath(target.openName.c_str(), target.path.c_str()) != NO_ERROR)
        fail(target, "cannot map it to " + target.openName);
}

void checkPipe(PortTarget& target, const struct stat& st) {
    if (!S_ISSOCK(st.st_mode)) fail(target, "not a socket");
    if (::access(target.path.c_str(), R_OK | W_OK) != 0)
        fail(target, errno == EACCES ? "permission denied" : "cannot be opened");
    if (target.openName.size() > kMaxPipeName)
        fail(target, "pipe name too long (at most 80 characters)");
    target.kind = PortTarget::Kind::Pipe;
    target.number = PIPE_PORT;
}

// Opens the device on a handle of our own and closes it again, to learn
// whether (and why not) the class will be able to open it.
void tryDevice(const PortTarget& target) {
    const OwnHandle handle(target.openName);
    if (!handle) fail(target, openErrorText(handle.result(), false));
}

// "ttyUSB0" is /dev/ttyUSB0; "./ttyV0" or "dev/x" are relative to the
// current directory, made absolute here since the services layer opens
// absolute paths only.
std::string devicePath(std::string_view arg) {
    if (arg[0] == '/') return std::string(arg);
    if (arg.find('/') == std::string_view::npos) return "/dev/" + std::string(arg);
    char cwd[PATH_MAX] = {};
    if (!::getcwd(cwd, sizeof cwd)) throw Failure("cannot read the current directory");
    return std::string(cwd) + "/" + std::string(arg);
}

} // namespace

std::string PortTarget::describe() const {
    if (path.empty() || path == label) return label;
    return label + " (" + path + ")";
}

bool isNetworkName(std::string_view name) {
    uint32_t kind = OS_DEVICE_OTHER;
    return OsQueryNameKind(std::string(name).c_str(), &kind) == NO_ERROR &&
           kind == OS_DEVICE_NETWORK;
}

std::optional<std::string> networkHost(std::string_view url) {
    const size_t scheme = url.find("://");
    if (!isNetworkName(url) || scheme == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(scheme + 3);
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
        return std::nullopt;
    std::string_view host = rest.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    if (host.find_first_of("/@?# \t") != std::string_view::npos) return std::nullopt;
    return std::string(host);
}

bool hostResolves(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (list) ::freeaddrinfo(list);
    return rc == 0;
}

// The one place where the PORT argument is read; every subcommand comes
// through here.
PortTarget parsePort(std::string_view arg) {
    PortTarget target;
    target.label = std::string(arg);
    uint32_t n = 0;
    if (OsParseComName(target.label.c_str(), &n)) {
        target.kind = PortTarget::Kind::Com;
        target.number = static_cast<int32_t>(n);
        target.openName = comName(target.number);
        return target;
    }
    if (startsWithNoCase(arg, "\\PIPE\\") && arg.size() > 6) {
        target.kind = PortTarget::Kind::Pipe;
        target.number = PIPE_PORT;
        target.openName = std::string(arg);
        return target;
    }
    if (isNetworkName(arg)) {
        if (!networkHost(arg))
            throw UsageError("malformed port \"" + std::string(arg) +
                             "\": expected rfc2217://HOST:PORT or tcp://HOST:PORT");
        target.kind = PortTarget::Kind::Network;
        target.path = std::string(arg);
        return target;
    }
    if (startsWithNoCase(arg, "COM") && arg.size() > 3 &&
        arg.find_first_not_of("0123456789", 3) == std::string_view::npos)
        throw UsageError("unknown port \"" + std::string(arg) +
                         "\": COM numbers go from 1 to 2147483647");
    if (arg.empty() || arg.find('\0') != std::string_view::npos)
        throw UsageError("unknown port \"" + std::string(arg) +
                         "\": expected COMn, a device name or path, \\PIPE\\name, a socket "
                         "path, rfc2217://HOST:PORT or tcp://HOST:PORT");
    target.kind = PortTarget::Kind::Path;
    target.path = devicePath(arg);
    target.openName = target.path;
    return target;
}

void preparePort(PortTarget& target) {
    if (target.isNetwork()) return useSlotFor(target);
    const bool byPath = target.kind == PortTarget::Kind::Path;
    const bool namedPipe = target.kind == PortTarget::Kind::Pipe;
    if (!byPath) target.path = resolve(target, target.openName);
    if (isNetworkName(target.openName)) { // a COM name mapped to a port server
        target.kind = PortTarget::Kind::Network;
        if (target.number > kPathSlot) useSlotFor(target);
        return;
    }

    struct stat st {};
    if (::stat(target.path.c_str(), &st) != 0) {
        if (errno == EACCES) fail(target, "permission denied");
        fail(target, namedPipe ? "no such pipe" : "no such device");
    }
    if (namedPipe || (byPath && S_ISSOCK(st.st_mode))) return checkPipe(target, st);
    if (!S_ISCHR(st.st_mode)) fail(target, "not a serial device");
    if (noUartBehind(st.st_rdev)) fail(target, "no UART behind " + target.path);
    // COM numbers outside 1..8 (9 means a pipe to the class) go through the
    // slot too, so that their settings are put back as well.
    if (byPath || target.number > kPathSlot) useSlotFor(target);
    target.kind = PortTarget::Kind::Com;
    target.hold = std::make_shared<DeviceHold>(target.openName);
    tryDevice(target);
}

namespace {

std::string formatFrame(const LineSettings& line) {
    static const char parity[] = {'N', 'E', 'O', 'M', 'S'};
    const char p = (line.parity >= 0 && line.parity <= 4) ? parity[line.parity] : '?';
    return std::to_string(line.dataBits) + p + std::to_string(line.stopBits);
}

bool sameFrame(const LineSettings& a, const LineSettings& b) {
    return a.dataBits == b.dataBits && a.parity == b.parity && a.stopBits == b.stopBits;
}

} // namespace

bool noUartBehind(dev_t device) {
    const char* root = secure_getenv("COMPORT_LIST_ROOT");
    const std::string path = std::string(root && *root ? root : "") + "/sys/dev/char/" +
                             std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                             "/type";
    std::ifstream in(path);
    std::string type;
    return std::getline(in, type) && type == "0";
}

std::string formatLine(const LineSettings& line) {
    return std::to_string(line.bitRate) + " " + formatFrame(line);
}

LineSettings heldLine(ComPort* port, const LineSettings& asked) {
    LineSettings held = asked;
    const auto handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    if (handle == 0) return held;
    uint8_t rate[15] = {};
    uint32_t length = sizeof rate;
    if (DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, nullptr, 0, nullptr, rate,
                    sizeof rate, &length) == NO_ERROR) {
        const uint32_t current = uint32_t{rate[0]} | uint32_t{rate[1]} << 8 |
                                 uint32_t{rate[2]} << 16 | uint32_t{rate[3]} << 24;
        if (current != 0) held.bitRate = current;
    }
    LINECONTROL line{};
    length = sizeof line;
    if (DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_GETLINECTRL, nullptr, 0, nullptr, &line, sizeof line,
                    &length) == NO_ERROR &&
        line.bDataBits >= 5 && line.bDataBits <= 8) {
        // Parity as SetComPortInfo numbers it (0 none, 1 even, 2 odd), then
        // mark and space; 1.5 stop bits are the long stop of 5-bit characters.
        static const int32_t parity[] = {0, 2, 1, 3, 4};
        held.dataBits = line.bDataBits;
        held.parity = line.bParity < 5 ? parity[line.bParity] : -1;
        held.stopBits = line.bStopBits == STOPBITS_1 ? 1 : 2;
    }
    return held;
}

std::vector<std::string> refusals(const LineSettings& asked, const LineSettings& held) {
    std::vector<std::string> out;
    // A rate the driver made a little off (the services layer takes 3%) was
    // taken; the read-back shows it as made.
    const auto off = static_cast<long long>(held.bitRate) - asked.bitRate;
    if ((off < 0 ? -off : off) * 100 > 3LL * asked.bitRate)
        out.push_back("bit rate " + std::to_string(asked.bitRate) +
                      " refused by the driver; the port stays at " + std::to_string(held.bitRate));
    if (!sameFrame(held, asked))
        out.push_back(formatFrame(asked) + " refused by the driver; the port stays at " +
                      formatFrame(held));
    return out;
}

std::optional<LineSettings> readLineSettings(const PortTarget& target) {
    const OwnHandle own(target.openName);
    if (!own) return std::nullopt;
    const HFILE handle = own.get();
    LINECONTROL lc{};
    uint8_t rate[15] = {};
    uint32_t lcLength = sizeof lc, rateLength = sizeof rate;
    const bool read = DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_GETLINECTRL, nullptr, 0, nullptr, &lc,
                                  sizeof lc, &lcLength) == NO_ERROR &&
                      DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_EXTGETBAUDRATE, nullptr, 0, nullptr,
                                  rate, sizeof rate, &rateLength) == NO_ERROR;
    if (!read) return std::nullopt;
    // The driver's parity codes (none, odd, even, mark, space) in SetComPortInfo's order.
    static constexpr int32_t parity[] = {0, 2, 1, 3, 4};
    LineSettings line;
    line.bitRate = static_cast<uint32_t>(rate[0] | rate[1] << 8 | rate[2] << 16 | rate[3] << 24);
    if (line.bitRate == 0) line.bitRate = LineSettings{}.bitRate;
    if (lc.bDataBits >= 5 && lc.bDataBits <= 8) line.dataBits = lc.bDataBits;
    line.parity = lc.bParity <= PARITY_SPACE ? parity[lc.bParity] : 0;
    line.stopBits = lc.bStopBits == STOPBITS_2 ? 2 : 1;
    return line;
}

std::string formatModemLines(uint32_t status) {
    auto line = [status](const char* name, uint32_t bit) {
        return std::string(name) + ((status & bit) ? " on" : " off");
    };
    return line("CTS", CTS_ON) + ", " + line("DSR", DSR_ON) + ", " + line("RI", RI_ON) + ", " +
           line("DCD", DCD_ON);
}

namespace {

// The services layer's own reason for this thread's last refused open.
std::string refusalText() {
    char why[256] = {};
    return OsQueryOpenRefusal(why, sizeof why) == NO_ERROR ? why : "";
}

} // namespace

bool connectionClosed(ComPort* port) {
    AVAILDATA avail{};
    uint32_t bytesRead = 0, state = 0, kind = OS_DEVICE_OTHER;
    const auto handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    return handle != 0 && OsQueryDeviceKind(handle, &kind) == NO_ERROR &&
           kind == OS_DEVICE_NETWORK &&
           DosPeekNPipe(handle, nullptr, 0, &bytesRead, &avail, &state) == NO_ERROR &&
           state != NP_STATE_CONNECTED;
}

std::string openErrorText(APIRET rc, bool pipe) {
    if (std::string why = refusalText(); !why.empty()) return why;
    switch (rc) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return pipe ? "no such pipe" : "no such device";
    case ERROR_ACCESS_DENIED:
        return "permission denied";
    case ERROR_INVALID_NAME:
        return "invalid name";
    case ERROR_BUSY:
        return "device busy";
    case ERROR_BROKEN_PIPE:
        return "nobody answers on the pipe";
    default:
        return "cannot be opened (error " + std::to_string(rc) + ")";
    }
}

std::string openErrorText(APIRET rc, const PortTarget& target) {
    if (!target.isNetwork()) return openErrorText(rc, target.isPipe());
    switch (rc) {
    case ERROR_FILE_NOT_FOUND: {
        // The services layer gives one code for both; the name tells.
        const std::optional<std::string> host = networkHost(target.path);
        if (host && !hostResolves(*host)) return "no such host \"" + *host + "\"";
        return "connection refused";
    }
    case ERROR_TIMEOUT:
        return "no connection within 3 s";
    case ERROR_BROKEN_PIPE:
        return "the port server closed the connection";
    case ERROR_INVALID_NAME:
        return "invalid name (expected rfc2217://HOST:PORT or tcp://HOST:PORT)";
    default:
        return "cannot connect (error " + std::to_string(rc) + ")";
    }
}

void silenceNotices() {
    OsSetNoticeHook([](const char*, const char*, void*) -> uint32_t { return MBID_OK; }, nullptr);
}

PortObject::PortObject() {
    if (!get()) throw Failure("cannot create a ComPort object");
}

OwnHandle::OwnHandle(const std::string& name) {
    uint32_t action = 0;
    rc_ = DosOpen(name.c_str(), &handle_, &action, 0, FILE_NORMAL,
                  OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                  OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
}

OwnHandle::~OwnHandle() {
    if (rc_ == NO_ERROR) DosClose(handle_);
}

void PortObject::open(const PortTarget& target, const LineSettings& line) {
    const char* pipeName = target.isPipe() ? target.openName.c_str() : "";
    ComPort_SetComPortInfo(get(), target.number, line.bitRate, line.parity, line.dataBits,
                           line.stopBits, pipeName);
    if (target.hold) target.hold->release(); // the class's handle has the device now
    if (ComPort_IsOpen(get()) != 0) return;
    std::string why = refusalText();
    if (why.empty() && target.isNetwork()) {
        // The class reports no reason: one more connect tells it.
        const OwnHandle probe(target.openName);
        if (!probe) why = openErrorText(probe.result(), target);
    }
    if (why.empty()) why = target.isPipe() ? "nobody answers on the pipe" : "the port did not open";
    throw Failure(target.describe() + ": " + why);
}

} // namespace tool
