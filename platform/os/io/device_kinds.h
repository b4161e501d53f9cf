// The device kinds a name stands for by its form alone (a network port's
// rfc2217://HOST:PORT), filled in by the kinds themselves as the library
// loads, so that opening and telling a name ask this table and include no
// kind.
#pragma once

#include "io/device.h"
#include "os_services.h"

#include <cstdint>
#include <memory>
#include <string>

namespace os::detail {

struct NamedKind {
    const char* what;                       // for a refusal: "a network port"
    bool (*names)(const std::string& name); // the name test
    APIRET (*open)(const std::string& name, std::unique_ptr<Device>& out);
    uint32_t kind; // OS_DEVICE_*, for OsQueryNameKind
};

// Adds a kind (at load, from a namespace-scope initializer); true once added.
bool registerNamedKind(const NamedKind& kind);
// The kind whose name test name passes, or null.
const NamedKind* namedKindOf(const std::string& name);

} // namespace os::detail
