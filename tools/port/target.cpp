#include "port/target.h"

#include "command_line.h"
#include "port/network.h"
#include "port/open.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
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

bool noUartBehind(dev_t device) {
    const char* root = secure_getenv("COMPORT_LIST_ROOT");
    const std::string path = std::string(root && *root ? root : "") + "/sys/dev/char/" +
                             std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                             "/type";
    std::ifstream in(path);
    std::string type;
    return std::getline(in, type) && type == "0";
}

} // namespace tool
