// The environment variables the layer reads (environment.cpp).
#pragma once

namespace os::detail {

// The environment, as the library reads it: through secure_getenv, so that a
// privileged (setuid, setgid or capability-raised) process sees nothing. An
// empty value counts as unset.
const char* environmentValue(const char* name);

} // namespace os::detail
