// What a handle or a name is: the one answer to "which kind of device is
// this", so that no caller has to guess it from a name or from which
// requests a device answers.
#include "io/device.h"
#include "io/device_kinds.h"
#include "io/file_table.h"
#include "io/names.h"
#include "os_services.h"
#include "services/errors.h"
#include "services/guarded.h"
#include "services/threads.h"

#include <cerrno>
#include <sys/stat.h>

namespace os::detail {

namespace {

// Few kinds are named by their form; the table is filled before main runs
// and only read after, so it needs no lock.
constexpr size_t kMaxNamedKinds = 4;
constinit NamedKind namedKinds[kMaxNamedKinds]{};
constinit size_t namedKindCount = 0;

// The kind DosOpen's openTarget (open.cpp) would open, decided the same way.
APIRET kindOfName(const char* name, uint32_t& kind) {
    if (const NamedKind* named = name ? namedKindOf(name) : nullptr) {
        kind = named->kind; // an address, as a COM name may be mapped to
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
    if (const NamedKind* named = namedKindOf(target.path)) {
        kind = named->kind;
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

bool registerNamedKind(const NamedKind& kind) {
    if (namedKindCount == kMaxNamedKinds) return false;
    namedKinds[namedKindCount++] = kind;
    return true;
}

const NamedKind* namedKindOf(const std::string& name) {
    for (size_t i = 0; i < namedKindCount; ++i)
        if (namedKinds[i].names(name)) return &namedKinds[i];
    return nullptr;
}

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
