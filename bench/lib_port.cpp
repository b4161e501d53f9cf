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

LibPort::LibPort(int portNumber, const std::string& slavePath) {
    std::string name = "COM" + std::to_string(portNumber);
    if (OsRegisterDevicePath(name.c_str(), slavePath.c_str()) != NO_ERROR)
        throw Failure("OsRegisterDevicePath " + name + " failed");
    port_ = ComPortNew();
    if (!port_) throw Failure("ComPortNew returned null");
    ComPort_OS2COMInit(port_);
    ComPort_SetComPortInfo(port_, portNumber, 115200, 0, 8, 1, "");
    int32_t open = ComPort_IsOpen(port_);
    if (open != portNumber) {
        ComPort_OS2COMExit(port_);
        SOMObject_somFree(port_);
        port_ = nullptr;
        throw Failure("SetComPortInfo did not open " + name + " (IsOpen " + std::to_string(open) +
                      ")");
    }
}

LibPort::~LibPort() {
    if (!port_) return;
    ComPort_ClosePort(port_);
    ComPort_OS2COMExit(port_);
    SOMObject_somFree(port_);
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
    port_ = ComPortNew();
    if (!port_) throw Failure("ComPortNew returned null");
    ComPort_OS2COMInit(port_);
}

LibObject::~LibObject() {
    ComPort_OS2COMExit(port_);
    SOMObject_somFree(port_);
}

} // namespace bench
