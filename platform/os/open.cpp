// Device names and DosOpen.
//
//   COMn (any case, n >= 1): a name registered in the process, else the
//       environment variable COMPORT_DEVICE_COMn, else /dev/ttyS<n-1>.
//   \PIPE\a\b (prefix in any case): the Unix-domain stream socket a/b in the
//       pipe directory (COMPORT_PIPE_DIR, default /tmp/comport-pipes).
//       Components are separated by '\' (or '/'); empty and "." components
//       are skipped, and a ".." component is refused with ERROR_INVALID_NAME
//       so that no name reaches outside the directory.
//   An absolute path: a registered name, else the file itself.
//
// A COMn name may stand (through the table or the environment) for a network
// port, rfc2217://HOST:PORT or tcp://HOST:PORT, which is connected to.
//
// Only existing things are opened: a character device (a tty is opened raw)
// or a Unix-domain socket (connected to). Nothing is ever created.
#include "internal.h"
#include "network.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace os::detail {

namespace {

constexpr const char* kDefaultPipeDir = "/tmp/comport-pipes";

bool hasPipePrefix(const char* name) {
    static const char prefix[] = "\\PIPE\\";
    for (size_t i = 0; i < sizeof prefix - 1; ++i) {
        char c = name[i];
        if (!c) return false;
        if (std::toupper(static_cast<unsigned char>(c)) != prefix[i]) return false;
    }
    return true;
}

std::string pipeDirectory() {
    const char* env = std::getenv("COMPORT_PIPE_DIR");
    std::string dir = env && *env ? env : kDefaultPipeDir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

APIRET pipePath(const char* rest, std::string& out) {
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = rest;; ++p) {
        if (*p == '\\' || *p == '/' || *p == '\0') {
            if (part == "..") return ERROR_INVALID_NAME;
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
            if (*p == '\0') break;
        } else {
            part += *p;
        }
    }
    if (parts.empty()) return ERROR_INVALID_NAME;
    out = pipeDirectory();
    for (const std::string& p : parts) {
        if (out.back() != '/') out += '/';
        out += p;
    }
    return NO_ERROR;
}

APIRET openPath(const ResolvedName& target, uint32_t access, std::unique_ptr<Device>& out) {
    struct stat st {};
    if (::stat(target.path.c_str(), &st) != 0) return openErrno(errno);
    if (S_ISSOCK(st.st_mode)) return connectSocket(target.path, out);
    if (target.isPipe) return ERROR_FILE_NOT_FOUND; // no pipe of that name, only some file
    if (!S_ISCHR(st.st_mode)) return ERROR_ACCESS_DENIED;

    int flags = access == OPEN_ACCESS_READONLY    ? O_RDONLY
                : access == OPEN_ACCESS_WRITEONLY ? O_WRONLY
                                                  : O_RDWR;
    // Not blocking on carrier detect, and never becoming our controlling tty.
    int fd = ::open(target.path.c_str(), flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return openErrno(errno);
    // The name may have been replaced since the stat: check what was opened.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    return ::isatty(fd) ? openTty(fd, out) : openCharDevice(fd, out);
}

} // namespace

APIRET resolveName(const char* name, ResolvedName& out) {
    out = ResolvedName{};
    if (!name || !*name) return ERROR_INVALID_NAME;
    std::string s = name;
    if (lookupRegistered(normaliseDeviceName(s), out)) return NO_ERROR;

    unsigned long n = 0;
    if (comNumber(s, n)) {
        std::string var = "COMPORT_DEVICE_COM" + std::to_string(n);
        const char* env = std::getenv(var.c_str());
        out.path = env && *env ? env : "/dev/ttyS" + std::to_string(n - 1);
        return NO_ERROR;
    }
    if (hasPipePrefix(name)) {
        out.isPipe = true;
        return pipePath(name + 6, out.path);
    }
    if (name[0] == '/') {
        out.path = s;
        return NO_ERROR;
    }
    return ERROR_FILE_NOT_FOUND;
}

} // namespace os::detail

using namespace os::detail;

extern "C" {

APIRET DosOpen(const char* name, HFILE* handle, uint32_t* action, uint32_t, uint32_t,
               uint32_t openFlags, uint32_t openMode, void*) {
    suspensionPoint();
    if (!name || !handle) return ERROR_INVALID_PARAMETER;
    // This layer opens what exists and creates nothing.
    if (openFlags != (OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW))
        return ERROR_INVALID_PARAMETER;
    uint32_t access = openMode & 0x7;
    if (access > OPEN_ACCESS_READWRITE) return ERROR_INVALID_PARAMETER;

    ResolvedName target;
    if (APIRET rc = resolveName(name, target)) return rc;
    std::unique_ptr<Device> device;
    APIRET rc = target.device                ? openVirtual(target.device, device)
                : isNetworkName(target.path) ? openNetwork(target.path, device)
                                             : openPath(target, access, device);
    if (rc != NO_ERROR) return rc;
    HFILE h = addFile(std::move(device), access);
    if (h == 0) return ERROR_NOT_ENOUGH_MEMORY;
    *handle = h;
    if (action) *action = FILE_EXISTED;
    return NO_ERROR;
}

APIRET OsResolveDeviceName(const char* name, char* buffer, uint32_t bufferSize) {
    if (!buffer || bufferSize == 0) return ERROR_INVALID_PARAMETER;
    ResolvedName target;
    if (APIRET rc = resolveName(name, target)) return rc;
    // An in-process device has no path; it is shown by its registered name.
    std::string path = target.device ? "virtual:" + normaliseDeviceName(name) : target.path;
    if (path.size() + 1 > bufferSize) return ERROR_INVALID_PARAMETER;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return NO_ERROR;
}

} // extern "C"
