// A character device that is not a tty (/dev/null, a device of some other
// kind): plain reads and writes, and no driver requests.
#include "internal.h"

#include <unistd.h>

namespace os::detail {

namespace {

class CharDevice final : public Device {
  public:
    explicit CharDevice(int fd) : fd_(fd) {}
    APIRET read(void* buffer, uint32_t count, uint32_t* done, int wakeFd) override {
        return fdRead(fd_, buffer, count, done, wakeFd, ReadMode::AnyOrTimeout, -1, FdKind::Plain);
    }
    APIRET write(const void* buffer, uint32_t count, uint32_t* done, int wakeFd) override {
        return fdWrite(fd_, buffer, count, done, wakeFd, -1, FdKind::Plain);
    }
    void close() override {
        ::close(fd_);
        fd_ = -1;
    }
    uint32_t kind() const override { return OS_DEVICE_OTHER; }
    int descriptor() const override { return fd_; }

  private:
    int fd_;
};

} // namespace

APIRET openCharDevice(int fd, std::unique_ptr<Device>& out) {
    out.reset(new (std::nothrow) CharDevice(fd));
    if (out) return NO_ERROR;
    ::close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
}

} // namespace os::detail
