// From errno to the layer's error codes (errors.cpp).
#pragma once

#include "os_services.h"

namespace os::detail {

APIRET fromErrno(int err); // an errno of a request on an open device (errors.cpp)
APIRET openErrno(int err); // an errno of open/connect/stat

} // namespace os::detail
