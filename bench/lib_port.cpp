#include "lib_port.h"

#include "harness.h"
#include "os_services.h"

namespace bench {

namespace {
uint32_t discardNotice(const char*, const char*, void*) {
    return MBID_OK;
}
} // namespace

void quietNotices() {
    OsSetNoticeHook(discardNotice, nullptr);
}

namespace {
// The name is mapped before the object is made, so that a refused mapping
// makes none.
std::string mappedComName(int portNumber, const std::string& slavePath) {
    std::string name = "COM" + std::to_string(portNumber);
    if (OsRegisterDevicePath(name.c_str(), slavePath.c_str()) != NO_ERROR)
        throw Failure("OsRegisterDevicePath " + name + " failed");
    return name;
}
} // namespace

LibPort::LibPort(int portNumber, const std::string& slavePath)
    : name_(mappedComName(portNumber, slavePath)) {
    if (!port_) throw Failure("ComPortNew returned null");
    ComPort_SetComPortInfo(port_.get(), portNumber, 115200, 0, 8, 1, "");
    const int32_t open = ComPort_IsOpen(port_.get());
    if (open != portNumber)
        throw Failure("SetComPortInfo did not open " + name_ + " (IsOpen " + std::to_string(open) +
                      ")");
}

int32_t receiveWhenReady(ComPort* port, void* buffer, int32_t maxBytes, uint32_t timeoutMs) {
    const auto handle = static_cast<HFILE>(ComPort_QueryCOMHandle(port));
    // Sleep only while nothing is queued: bytes a short GetBytes left carry no mark.
    if (ComPort_BytesInOurBuffer(port) == 0 && OsWaitReadable(handle, timeoutMs) != NO_ERROR)
        return 0;
    if (ComPort_BufferSize(port) <= 0) return 0;
    return ComPort_GetBytes(port, buffer, maxBytes);
}

LibObject::LibObject() {
    if (!port_) throw Failure("ComPortNew returned null");
}

} // namespace bench
