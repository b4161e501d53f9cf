// Device names and DosOpen.
//
//   COMn (any case, n >= 1): a name registered in the process, else the
//       environment variable COMPORT_DEVICE_COMn, else /dev/ttyS<n-1>.
//   \PIPE\a\b (prefix in any case): the Unix-domain stream socket a/b in the
//       pipe directory, walked and checked by the pipe-name resolver
//       (socket_pipe.cpp). Components are separated by '\' (or '/'); empty and "."
//       components are skipped, and a ".." component is refused with
//       ERROR_INVALID_NAME so that no name reaches outside the directory.
//   An absolute path: a registered name, else the file itself. It is not
//       confined to the pipe directory: a socket path given this way (an
//       emulator's serial socket) is connected to as it stands.
//
// A COMn name may stand (through the table or the environment) for a network
// port, rfc2217://HOST:PORT or tcp://HOST:PORT, which is connected to.
//
// Only existing things are opened: a character device (a tty is opened raw)
// or a Unix-domain socket (connected to). Nothing is ever created. What a
// name is, is decided from the name and the file's type before anything is
// opened, so a pipe-only open never opens a device.
#include "io/device.h"
#include "io/device_kinds.h"
#include "io/file_table.h"
#include "io/names.h"
#include "io/openers.h"
#include "os_services.h"
#include "services/environment.h"
#include "services/errors.h"
#include "services/guarded.h"
#include "services/threads.h"
#include "services/trace.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os::detail {

namespace {

// The reason for the calling thread's last refused open; empty if none.
// Not initial-exec: opens are rare, and the static TLS space is small.
thread_local char lastRefusal[256];

bool hasPipePrefix(const char* name) {
    static const char prefix[] = "\\PIPE\\";
    for (size_t i = 0; i < sizeof prefix - 1; ++i) {
        char c = name[i];
        if (!c) return false;
        if (std::toupper(static_cast<unsigned char>(c)) != prefix[i]) return false;
    }
    return true;
}

// Opens the character device at path and makes a tty or a plain character
// device of it, by what was opened.
APIRET openDeviceNode(const std::string& path, dev_t rdev, uint32_t access,
                      std::unique_ptr<Device>& out) {
    // A descriptor kept by a hold is taken over: the driver sees no new open.
    if (APIRET rc = NO_ERROR; adoptHeldTty(rdev, access, out, rc)) return rc;
    int flags = access == OPEN_ACCESS_READONLY    ? O_RDONLY
                : access == OPEN_ACCESS_WRITEONLY ? O_WRONLY
                                                  : O_RDWR;
    // Not blocking on carrier detect, and never becoming our controlling tty.
    int fd = ::open(path.c_str(), flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return openErrno(errno);
    // The name may have been replaced since the stat: check what was opened.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    return ::isatty(fd) ? openTty(fd, access, out) : openCharDevice(fd, out);
}

// Opens what a name stands for, by its kind. pipeOnly takes nothing but a
// socket, and decides that before anything is opened.
APIRET openTarget(const char* name, const ResolvedName& target, uint32_t access, bool pipeOnly,
                  std::unique_ptr<Device>& out) {
    if (target.isPipe) return openPipeName(target, out);
    if (target.driver) {
        if (pipeOnly)
            return refuse(ERROR_FILE_NOT_FOUND, std::string(name) + " is a device, not a socket");
        return openDriver(target.driver, out);
    }
    if (const NamedKind* named = namedKindOf(target.path)) {
        if (pipeOnly)
            return refuse(ERROR_FILE_NOT_FOUND,
                          std::string(name) + " is " + named->what + ", not a socket");
        return named->open(target.path, out);
    }
    struct stat st {};
    if (::stat(target.path.c_str(), &st) != 0) return openErrno(errno);
    if (S_ISSOCK(st.st_mode)) return connectSocket(target.path, out);
    if (pipeOnly)
        return refuse(ERROR_FILE_NOT_FOUND, std::string(name) + " (" + target.path +
                                                ") is not a socket; not opened as a pipe");
    if (!S_ISCHR(st.st_mode)) return ERROR_ACCESS_DENIED;
    return openDeviceNode(target.path, st.st_rdev, access, out);
}

APIRET openName(const char* name, uint32_t access, bool pipeOnly, HFILE* handle) {
    clearRefusal();
    return guarded([&] {
        ResolvedName target;
        if (APIRET rc = resolveName(name, target)) return rc;
        std::unique_ptr<Device> device;
        if (APIRET rc = openTarget(name, target, access, pipeOnly, device)) return rc;
        HFILE h = addFile(std::move(device), access);
        if (h == 0) return APIRET(ERROR_NOT_ENOUGH_MEMORY);
        *handle = h;
        return APIRET(NO_ERROR);
    });
}

} // namespace

APIRET refuse(APIRET rc, const std::string& reason) {
    std::snprintf(lastRefusal, sizeof lastRefusal, "%s", reason.c_str());
    return rc;
}

void clearRefusal() {
    lastRefusal[0] = '\0';
}

APIRET resolveName(const char* name, ResolvedName& out) {
    out = ResolvedName{};
    if (!name || !*name) return ERROR_INVALID_NAME;
    std::string s = name;
    if (lookupRegistered(normaliseDeviceName(s), out)) return NO_ERROR;

    unsigned long n = 0;
    if (comNumber(s, n)) {
        std::string var = "COMPORT_DEVICE_COM" + std::to_string(n);
        const char* env = environmentValue(var.c_str());
        out.path = env ? env : "/dev/ttyS" + std::to_string(n - 1);
        return NO_ERROR;
    }
    if (hasPipePrefix(name)) return resolvePipeName(name + 6, out);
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
    if (tracing()) return traceOpen(name, handle, action, openFlags, openMode);
    suspensionPoint();
    if (!name || !handle) return ERROR_INVALID_PARAMETER;
    // This layer opens what exists and creates nothing.
    if (openFlags != (OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW))
        return ERROR_INVALID_PARAMETER;
    uint32_t access = openMode & 0x7;
    if (access > OPEN_ACCESS_READWRITE) return ERROR_INVALID_PARAMETER;

    APIRET rc = openName(name, access, false, handle);
    if (rc == NO_ERROR && action) *action = FILE_EXISTED;
    return rc;
}

APIRET OsOpenPipe(const char* name, HFILE* handle) {
    suspensionPoint();
    if (!name || !handle) return ERROR_INVALID_PARAMETER;
    return openName(name, OPEN_ACCESS_READWRITE, true, handle);
}

APIRET OsHoldDevice(const char* name, uint32_t* hold) {
    if (!name || !hold) return ERROR_INVALID_PARAMETER;
    *hold = 0;
    return guarded([&] {
        ResolvedName target;
        if (APIRET rc = resolveName(name, target)) return rc;
        // A pipe, a network port or an in-process device has no kernel
        // descriptor of a device to keep.
        if (target.isPipe || target.driver || namedKindOf(target.path)) return APIRET(NO_ERROR);
        struct stat st {};
        if (::stat(target.path.c_str(), &st) != 0) return openErrno(errno);
        if (S_ISCHR(st.st_mode)) *hold = holdTty(st.st_rdev);
        return APIRET(NO_ERROR);
    });
}

APIRET OsReleaseDevice(uint32_t hold) {
    return guarded([&] {
        releaseTtyHold(hold);
        return APIRET(NO_ERROR);
    });
}

APIRET OsQueryOpenRefusal(char* buffer, uint32_t bufferSize) {
    if (!buffer || bufferSize == 0) return ERROR_INVALID_PARAMETER;
    std::snprintf(buffer, bufferSize, "%s", lastRefusal);
    return std::strlen(lastRefusal) < bufferSize ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

APIRET OsResolveDeviceName(const char* name, char* buffer, uint32_t bufferSize) {
    if (!buffer || bufferSize == 0) return ERROR_INVALID_PARAMETER;
    return guarded([&] {
        ResolvedName target;
        if (APIRET rc = resolveName(name, target)) return rc;
        // An in-process device has no path; it is shown by its registered name.
        std::string path = target.driver ? "virtual:" + normaliseDeviceName(name) : target.path;
        if (path.size() + 1 > bufferSize) return APIRET(ERROR_INVALID_PARAMETER);
        std::memcpy(buffer, path.c_str(), path.size() + 1);
        return APIRET(NO_ERROR);
    });
}

} // extern "C"
