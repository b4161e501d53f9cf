/*
 * Opens ports, either through the ComPort class or on a plain handle, and puts a failed open into
 * words. The services layer keeps its reason per thread and for the last refused open only, so it
 * has to be asked for on the same thread before another open is tried.
 */
#include "port/open.h"

#include "command_line.h"
#include "port/network.h"

#include <optional>

namespace tool {

namespace {

// The services layer's own reason for this thread's last refused open.
std::string refusalText() {
    char why[256] = {};
    return OsQueryOpenRefusal(why, sizeof why) == NO_ERROR ? why : "";
}

} // namespace

// The services layer's reason wins over the code; the switch is reached only when it gave none.
std::string openErrorText(APIRET rc, bool pipe) {
    if (std::string why = refusalText(); !why.empty()) return why;
    switch (rc) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return pipe ? "no such pipe" : "no such device";
    case ERROR_ACCESS_DENIED:
        return "permission denied";
    case ERROR_INVALID_NAME:
        return "invalid name";
    case ERROR_BUSY:
        return "device busy";
    case ERROR_BROKEN_PIPE:
        return "nobody answers on the pipe";
    default:
        return "cannot be opened (error " + std::to_string(rc) + ")";
    }
}

std::string openErrorText(APIRET rc, const PortTarget& target) {
    if (!target.isNetwork()) return openErrorText(rc, target.isPipe());
    switch (rc) {
    case ERROR_FILE_NOT_FOUND: {
        // The services layer gives one code for both; the name tells.
        const std::optional<std::string> host = networkHost(target.path);
        // The lookup runs only after the failure. A host that resolves, or an address that yields
        // no host, is reported as a refused connection.
        if (host && !hostResolves(*host)) return "no such host \"" + *host + "\"";
        return "connection refused";
    }
    case ERROR_TIMEOUT:
        return "no connection within 3 s";
    case ERROR_BROKEN_PIPE:
        return "the port server closed the connection";
    case ERROR_INVALID_NAME:
        return "invalid name (expected rfc2217://HOST:PORT or tcp://HOST:PORT)";
    default:
        return "cannot connect (error " + std::to_string(rc) + ")";
    }
}

// The hook ignores the notice's text and answers MBID_OK at once.
void silenceNotices() {
    OsSetNoticeHook([](const char*, const char*, void*) -> uint32_t { return MBID_OK; }, nullptr);
}

PortObject::PortObject()
    : PortObject(ComPortNewClass(ComPort_MajorVersion, ComPort_MinorVersion)) {}

// Throwing here means a constructed PortObject has an object behind it, which open relies on when
// it uses get() unchecked.
PortObject::PortObject(SOMClass* cls) : OwnedPort(cls) {
    if (!get()) throw Failure("cannot create a ComPort object");
}

// A failed open does not throw: the code stays in rc_ for the caller to test, and the destructor
// closes the handle only when rc_ is NO_ERROR. Sharing is DENYNONE, so this handle does not itself
// deny others access.
OwnHandle::OwnHandle(const std::string& name) {
    uint32_t action = 0;
    rc_ = DosOpen(name.c_str(), &handle_, &action, 0, FILE_NORMAL,
                  OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                  OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
}

OwnHandle::~OwnHandle() {
    if (rc_ == NO_ERROR) DosClose(handle_);
}

void PortObject::open(const PortTarget& target, const LineSettings& line) {
    const char* pipeName = target.isPipe() ? target.openName.c_str() : "";
    ComPort_SetComPortInfo(get(), target.number, line.bitRate, line.parity, line.dataBits,
                           line.stopBits, pipeName);
    // Released only after the class has tried to open the device; releasing earlier would leave a
    // gap in which another program could take it.
    if (target.hold) target.hold->release(); // the class's handle has the device now
    if (ComPort_IsOpen(get()) != 0) return;
    // Must come before the probe below, which is an open of its own and could replace the reason.
    std::string why = refusalText();
    if (why.empty() && target.isNetwork()) {
        // The class reports no reason: one more connect tells it.
        const OwnHandle probe(target.openName);
        // If the probe connects, there is no error to describe and the general text below is used;
        // the probe's connection closes at the end of this block.
        if (!probe) why = openErrorText(probe.result(), target);
    }
    if (why.empty()) why = target.isPipe() ? "nobody answers on the pipe" : "the port did not open";
    throw Failure(target.describe() + ": " + why);
}

} // namespace tool
