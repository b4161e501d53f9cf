// The environment, as the layer reads it (COMPORT_DEVICE_COMn,
// COMPORT_PIPE_DIR, XDG_RUNTIME_DIR, COMPORT_TRACE): one reading for all.
#include "services/environment.h"

#include "os_services.h"

#include <cstdlib>

namespace os::detail {

const char* environmentValue(const char* name) {
    const char* value = ::secure_getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace os::detail
