// The device constructors that opening a name calls, one per device kind.
#pragma once

#include "io/device.h"
#include "io/names.h"
#include "os_services.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace os::detail {

// Device constructors of the kinds a file's type decides: openTty (tty.cpp),
// openCharDevice (char_device.cpp), connectSocket (socket_pipe.cpp),
// openDriver (in_process.cpp); those a name's form decides fill
// device_kinds.h. Those given an fd take it over and close it on failure.
APIRET openTty(int fd, uint32_t access, std::unique_ptr<Device>& out);
// Kernel descriptors kept open between handles (tty.cpp). A hold on a device
// number keeps the descriptor of its last handle to close; the next open of
// the device with the same access takes that descriptor over (true, rc set)
// instead of opening the device again. Hold ids are never 0.
uint32_t holdTty(dev_t rdev);
void releaseTtyHold(uint32_t hold);
bool adoptHeldTty(dev_t rdev, uint32_t access, std::unique_ptr<Device>& out, APIRET& rc);
APIRET openCharDevice(int fd, std::unique_ptr<Device>& out);
APIRET connectSocket(const std::string& path, std::unique_ptr<Device>& out);
APIRET openDriver(std::shared_ptr<DriverRegistration> driver, std::unique_ptr<Device>& out);

} // namespace os::detail
