// What a handle or a name is: the one answer to "which kind of device is
// this", so that no caller has to guess it from a name or from which
// requests a device answers.
#include "io/device.h"
#include "io/file_table.h"
#include "io/names.h"
#include "network.h"
#include "os_services.h"
#include "services/errors.h"
#include "services/guarded.h"
#include "services/threads.h"

#include <cerrno>
#include <sys/stat.h>

namespace os::detail {

namespace {

// The kind DosOpen's openTarget (open.cpp) would open, decided the same way.
APIRET kindOfName(const char* name, uint32_t& kind) {
    if (name && isNetworkName(name)) { // an address, as a COM name may be mapped to
        kind = OS_DEVICE_NETWORK;
        return NO_ERROR;
    }
    ResolvedName target;
    if (APIRET rc = resolveName(name, target)) return rc;
    if (target.isPipe) {
        kind = OS_DEVICE_PIPE;
        return NO_ERROR;
    }
    if (target.driver) {
        kind = OS_DEVICE_VIRTUAL;
        return NO_ERROR;
    }
    if (isNetworkName(target.path)) {
        kind = OS_DEVICE_NETWORK;
        return NO_ERROR;
    }
    struct stat st {};
    if (::stat(target.path.c_str(), &st) != 0) return openErrno(errno);
    if (S_ISSOCK(st.st_mode)) {
        kind = OS_DEVICE_PIPE;
        return NO_ERROR;
    }
    if (!S_ISCHR(st.st_mode)) return ERROR_ACCESS_DENIED; // DosOpen opens no other file
    kind = OS_DEVICE_OTHER;                               // a tty or not: known once it is open
    return NO_ERROR;
}

} // namespace

} // namespace os::detail

using namespace os::detail;

extern "C" {

APIRET OsQueryDeviceKind(HFILE handle, uint32_t* kind) {
    suspensionPoint();
    if (!kind) return ERROR_INVALID_PARAMETER;
    return guarded([&] {
        return withOpenDevice(handle, [&](Device& device, int, ReadMark&) {
            *kind = device.kind();
            return APIRET{NO_ERROR};
        });
    });
}

APIRET OsQueryNameKind(const char* name, uint32_t* kind) {
    suspensionPoint();
    if (!kind) return ERROR_INVALID_PARAMETER;
    return guarded([&] {
        uint32_t found = OS_DEVICE_OTHER;
        if (APIRET rc = kindOfName(name, found)) return rc;
        *kind = found;
        return APIRET{NO_ERROR};
    });
}

} // extern "C"
