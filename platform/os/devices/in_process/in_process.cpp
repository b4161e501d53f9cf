// Handles on in-process drivers (OsRegisterDriver): every call goes to the
// driver's functions with the pointer its open gave.
#include "io/device.h"
#include "io/names.h"
#include "io/openers.h"
#include "os_services.h"

namespace os::detail {

// Runs once the last shared_ptr to the registration is gone, so release cannot come while an
// InProcessDevice still holds its reference. A driver may leave release null.
DriverRegistration::~DriverRegistration() {
    if (ops.release) ops.release(device);
}

namespace {

class InProcessDevice final : public Device {
  public:
    InProcessDevice(std::shared_ptr<DriverRegistration> driver, void* handle)
        : driver_(std::move(driver)), handle_(handle) {}
    // The unnamed last argument is the wake descriptor; it is not passed on, so a wait inside the
    // driver ends only by the driver's own doing.
    APIRET read(void* buffer, uint32_t count, uint32_t* done, int) override {
        return driver_->ops.read(handle_, buffer, count, done);
    }
    APIRET write(const void* buffer, uint32_t count, uint32_t* done, int) override {
        return driver_->ops.write(handle_, buffer, count, done);
    }
    APIRET ioctl(uint32_t category, uint32_t function, void* param, uint32_t paramMax, void* data,
                 uint32_t dataMax) override {
        return driver_->ops.ioctl(handle_, category, function, param, paramMax, data, dataMax);
    }
    // Destroying the object does not call this: the owner closes first, while driver_ still keeps
    // ops valid.
    void close() override { driver_->ops.close(handle_); }
    uint32_t kind() const override { return OS_DEVICE_VIRTUAL; }
    // readiness is optional too; -1 stands for no descriptor.
    int readinessDescriptor() const override {
        return driver_->ops.readiness ? driver_->ops.readiness(handle_) : -1;
    }

  private:
    std::shared_ptr<DriverRegistration> driver_; // outlives a removed registration
    void* handle_;
};

} // namespace

// A failed driver open returns its own code and leaves out untouched.
APIRET openDriver(std::shared_ptr<DriverRegistration> driver, std::unique_ptr<Device>& out) {
    void* handle = nullptr;
    if (APIRET rc = driver->ops.open(driver->device, &handle)) return rc;
    out = std::make_unique<InProcessDevice>(std::move(driver), handle);
    return NO_ERROR;
}

} // namespace os::detail
