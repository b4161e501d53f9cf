// A character device that is not a tty (/dev/null, a device of some other
// kind): plain reads and writes, and no driver requests.
#include "io/device.h"
#include "io/fd_io.h"
#include "io/openers.h"
#include "os_services.h"

#include <unistd.h>

namespace os::detail {

namespace {

class CharDevice final : public DescriptorDevice {
  public:
    explicit CharDevice(int fd) : DescriptorDevice(fd, FdKind::Plain) {}
    uint32_t kind() const override { return OS_DEVICE_OTHER; }
};

} // namespace

APIRET openCharDevice(int fd, std::unique_ptr<Device>& out) {
    out.reset(new (std::nothrow) CharDevice(fd));
    if (out) return NO_ERROR;
    ::close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
}

} // namespace os::detail
