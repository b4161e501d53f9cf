// What a device name stands for: resolving names, pipe names, the
// in-process device table and the reason an open was refused.
#pragma once

#include "io/device.h"
#include "os_services.h"

#include <memory>
#include <string>
#include <vector>

namespace os::detail {

// An in-process driver's registration (in_process.cpp): alive while the name is
// registered or a handle is open on it.
struct DriverRegistration {
    OsDriver ops;
    void* device;
    ~DriverRegistration();
};

// What a name stands for once it has been resolved.
struct ResolvedName {
    std::string path;                           // a path in the file system, or
    std::shared_ptr<DriverRegistration> driver; // an in-process device
    bool isPipe = false;                        // a \PIPE\ name: a socket under pipeDir
    std::string pipeDir;                        // the pipe directory, for isPipe
    std::vector<std::string> pipeParts;         // the name's components under it
};
APIRET resolveName(const char* name, ResolvedName& out);

// Pipe names (socket_pipe.cpp): the one place where a \PIPE\ name becomes a socket.
// resolvePipeName splits rest (the name after the prefix) under the pipe
// directory; a ".." component gives ERROR_INVALID_NAME. openPipeName walks
// the components without following symbolic links, through directories the
// effective user (or root) owns and no one else may write, and connects to
// the socket at the end.
APIRET resolvePipeName(const char* rest, ResolvedName& out);
APIRET openPipeName(const ResolvedName& target, std::unique_ptr<Device>& out);

// Why the calling thread's last open was refused (open.cpp). refuse records
// the reason and gives rc; every open starts by clearing it.
APIRET refuse(APIRET rc, const std::string& reason);
void clearRefusal();
// The in-process device table (device_table.cpp). key is a normalised name.
std::string normaliseDeviceName(const std::string& name);
bool lookupRegistered(const std::string& key, ResolvedName& out);
// n of a COMn name (any case, n >= 1).
bool comNumber(const std::string& name, unsigned long& n);

} // namespace os::detail
