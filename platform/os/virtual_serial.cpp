// The in-process simulated serial port. It answers the driver requests as a
// serial driver would, keeps what it was set to, and logs every request.
//
// Writes always complete at once and go to the written buffer (the "line");
// so flushing output has nothing to discard, and the XOFF-held state is only
// what the transmit status reports. Reads take what is queued and never
// wait. Opening raises DTR and RTS and the last close drops them, as a
// Linux serial driver does.
#include "virtual_serial.h"

#include "internal.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <sys/eventfd.h>
#include <unistd.h>

namespace os {

using namespace os::detail;

namespace {

// Work to do once the device's lock is released.
struct Notices {
    // Set by setLines when either line really changes, so asking for the state the lines already
    // have raises no callback.
    bool modemChanged = false;
    bool dtr = false; // the lines as they were set, for onModemControl
    bool rts = false;
    // A copy of the bytes of one write, not of the whole written buffer. It stays empty for a
    // failed or zero-length write, and onWrite is then not called.
    std::vector<uint8_t> written;
};

// The monotonic clock keeps stamps in order when the wall clock is set. The seconds are widened to
// 64 bits before the multiplication, so that it cannot overflow: 2 s and 5 ns give 2000000005.
DeviceLogEntry logEntry(DeviceLogEntry::Kind kind) {
    DeviceLogEntry e;
    e.kind = kind;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    e.stampNs = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    return e;
}

} // namespace

// Everything here is guarded by mutex except readyFd, which does not change after construction.
// updateReady, setLines and act take no lock themselves: the caller must hold it, and since the
// mutex is not recursive they must not call the device's public methods.
struct VirtualSerialDevice::State {
    mutable std::mutex mutex;
    std::deque<uint8_t> received;
    std::vector<uint8_t> written;
    uint8_t modemInputs = 0;
    bool dtr = false;
    bool rts = false;
    bool breakOn = false;
    bool xoffHeld = false;
    // The block, the line settings and the bit rate outlast a close: a later open finds what the
    // last set left, not these initial values.
    DCBINFO dcb{6000,
                9,
                MODE_DTR_CONTROL,
                MODE_RTS_CONTROL,
                MODE_NO_WRITE_TIMEOUT | MODE_WAIT_READ_TIMEOUT,
                0,
                0,
                0x11,
                0x13};
    LINECONTROL line{8, PARITY_NONE, STOPBITS_1, 0};
    uint32_t bitRate = 9600;
    std::map<std::pair<uint32_t, uint32_t>, APIRET> failRules;
    APIRET failAllError = NO_ERROR;
    APIRET failOpenError = NO_ERROR;
    // Zero means no limit, not reads of zero bytes.
    uint32_t readLimit = 0;
    std::vector<DeviceLogEntry> log;
    int openCount = 0;
    // Readable while received bytes wait: what OsWaitReadable polls.
    int readyFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Mirrors the eventfd: true while its counter is 1, false while it is 0.
    bool readySignalled = false;

    ~State() {
        if (readyFd >= 0) ::close(readyFd);
    }
    // Called under the lock after every change of the receive queue.
    void updateReady() {
        // Acts only when the queue goes from empty to filled or back. Adding 5 bytes to 3 already
        // waiting leaves the signal as it is, so the counter never goes above 1.
        if (readyFd < 0 || readySignalled == !received.empty()) return;
        uint64_t v = 1;
        // Writing adds 1 to the counter and makes the descriptor readable; reading sets it back to
        // 0 and makes it unreadable.
        [[maybe_unused]] ssize_t n =
            readySignalled ? ::read(readyFd, &v, sizeof v) : ::write(readyFd, &v, sizeof v);
        readySignalled = !readySignalled;
    }

    void setLines(bool newDtr, bool newRts, Notices& n) {
        // The comparison must come before the assignments below, which overwrite the old state.
        if (dtr != newDtr || rts != newRts) n.modemChanged = true;
        dtr = newDtr;
        rts = newRts;
        n.dtr = newDtr;
        n.rts = newRts;
    }
    APIRET act(uint32_t category, uint32_t function, const uint8_t* p, uint8_t* d, Notices& n);
};

// One request whose packets have been checked, as the driver carries it out.
APIRET VirtualSerialDevice::State::act(uint32_t category, uint32_t function, const uint8_t* p,
                                       uint8_t* d, Notices& n) {
    // In this category only the input flush changes anything; the other function just gets its
    // zero reply byte.
    if (category == IOCTL_GENERAL) {
        if (function == DEV_FLUSHINPUT) {
            received.clear();
            updateReady();
        }
        d[0] = 0;
        return NO_ERROR;
    }
    switch (function) {
    case ASYNC_SETLINECTRL:
        // Checked before anything is stored, so a refused request leaves the old line settings
        // whole.
        if (APIRET rc = checkLineControl(p)) return rc;
        line.bDataBits = p[0];
        line.bParity = p[1];
        line.bStopBits = p[2];
        return NO_ERROR;
    case ASYNC_EXTSETBAUDRATE: {
        // The rate is the first four bytes, low byte first, and the fifth must be zero: 80 25 00
        // 00 00 sets 9600. A refused rate leaves the old one in force.
        uint32_t rate = getLe32(p);
        if (p[4] != 0 || rate < kMinBitRate || rate > kMaxBitRate) return ERROR_INVALID_PARAMETER;
        bitRate = rate;
        return NO_ERROR;
    }
    case ASYNC_SETBREAKOFF:
    case ASYNC_SETBREAKON:
        breakOn = function == ASYNC_SETBREAKON;
        putLe16(d, 0);
        return NO_ERROR;
    case ASYNC_SETMODEMCTRL: {
        // The first byte names lines to raise by its set bits, the second names lines to lower by
        // its clear bits. So DTR_ON with 0xFF raises DTR alone, and 0 with ~RTS_ON lowers RTS
        // alone. A line named in both is refused before either line moves.
        uint8_t raise = p[0] & (DTR_ON | RTS_ON);
        uint8_t lower = ~p[1] & (DTR_ON | RTS_ON);
        if (raise & lower) return ERROR_INVALID_PARAMETER;
        // A line named in neither mask keeps its present state.
        bool newDtr = (dtr || (raise & DTR_ON)) && !(lower & DTR_ON);
        bool newRts = (rts || (raise & RTS_ON)) && !(lower & RTS_ON);
        setLines(newDtr, newRts, n);
        putLe16(d, 0);
        return NO_ERROR;
    }
    case ASYNC_STARTTRANSMIT:
        xoffHeld = false; // as if XON had been received
        return NO_ERROR;
    case ASYNC_SETDCBINFO: {
        std::memcpy(&dcb, p, sizeof dcb); // the struct is packed and little-endian
        // Any nonzero RTS mode counts as raised here, handshaking included, whereas the tty code
        // leaves RTS alone in that mode. DTR is down only when its two control bits are both zero.
        uint8_t rtsMode = dcb.fbFlowReplace & MODE_TRANSMIT_TOGGLE;
        setLines((dcb.fbCtlHndShake & 0x03) != 0, rtsMode != 0, n);
        return NO_ERROR;
    }
    case ASYNC_GETLINECTRL:
        d[0] = line.bDataBits;
        d[1] = line.bParity;
        d[2] = line.bStopBits;
        d[3] = breakOn ? 1 : 0;
        return NO_ERROR;
    case ASYNC_EXTGETBAUDRATE:
        fillBitRatePacket(d, bitRate);
        return NO_ERROR;
    case ASYNC_GETCOMMSTATUS:
        d[0] = xoffHeld ? TX_WAITING_FOR_XON : 0;
        return NO_ERROR;
    case ASYNC_GETMODEMINPUT:
        d[0] = modemInputs;
        return NO_ERROR;
    case ASYNC_GETINQUECOUNT:
        // Held at 65535 because the field has 16 bits: 70000 waiting bytes would otherwise be
        // reported as 4464.
        putLe16(d, static_cast<uint16_t>(std::min<size_t>(received.size(), 0xFFFF)));
        // Only a reported size: injectReceived can queue more than this.
        putLe16(d + 2, 4096);
        return NO_ERROR;
    case ASYNC_GETDCBINFO:
        std::memcpy(d, &dcb, sizeof dcb);
        return NO_ERROR;
    default:
        return ERROR_NOT_SUPPORTED;
    }
}

VirtualSerialDevice::VirtualSerialDevice() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because the unique_ptr needs the full type to delete it.
VirtualSerialDevice::~VirtualSerialDevice() = default;

// Works whether or not the device is open. Neither opening nor closing empties the queue, so bytes
// injected beforehand wait for the first read.
void VirtualSerialDevice::injectReceived(const void* bytes, size_t count) {
    auto* p = static_cast<const uint8_t*>(bytes);
    std::lock_guard lock(state_->mutex);
    state_->received.insert(state_->received.end(), p, p + count);
    state_->updateReady();
}

// Swapping hands each written byte out once and leaves the buffer empty for the next call.
std::vector<uint8_t> VirtualSerialDevice::takeWritten() {
    std::lock_guard lock(state_->mutex);
    std::vector<uint8_t> out;
    out.swap(state_->written);
    return out;
}

size_t VirtualSerialDevice::receiveQueueCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->received.size();
}

void VirtualSerialDevice::setModemInputs(uint8_t bits) {
    std::lock_guard lock(state_->mutex);
    state_->modemInputs = bits;
}

// Each getter returns a copy made under the lock, so the caller's value, the log included, does
// not change while other threads use the device.
#define VSD_GETTER(type, name, field)                                                              \
    type VirtualSerialDevice::name() const {                                                       \
        std::lock_guard lock(state_->mutex);                                                       \
        return state_->field;                                                                      \
    }
VSD_GETTER(uint8_t, modemInputs, modemInputs)
VSD_GETTER(bool, dtr, dtr)
VSD_GETTER(bool, rts, rts)
VSD_GETTER(bool, breakOn, breakOn)
VSD_GETTER(DCBINFO, dcb, dcb)
VSD_GETTER(uint32_t, bitRate, bitRate)
VSD_GETTER(int, openCount, openCount)
VSD_GETTER(std::vector<DeviceLogEntry>, log, log)
#undef VSD_GETTER

LINECONTROL VirtualSerialDevice::lineControl() const {
    std::lock_guard lock(state_->mutex);
    // The break flag is filled in on the copy, because the stored line settings do not track it;
    // breakOn does.
    LINECONTROL l = state_->line;
    l.fTransBreak = state_->breakOn ? 1 : 0;
    return l;
}

void VirtualSerialDevice::setXoffHeld(bool held) {
    std::lock_guard lock(state_->mutex);
    state_->xoffHeld = held;
}

// A rule stays in force for every matching request until it is set again with NO_ERROR.
void VirtualSerialDevice::failRequest(uint32_t category, uint32_t function, APIRET error) {
    std::lock_guard lock(state_->mutex);
    if (error == NO_ERROR)
        state_->failRules.erase({category, function});
    else
        state_->failRules[{category, function}] = error;
}

// Covers reads, writes and driver requests. Opens have their own error in failOpen, and closes
// cannot fail.
void VirtualSerialDevice::failAll(APIRET error) {
    std::lock_guard lock(state_->mutex);
    state_->failAllError = error;
}

void VirtualSerialDevice::failOpen(APIRET error) {
    std::lock_guard lock(state_->mutex);
    state_->failOpenError = error;
}

void VirtualSerialDevice::limitReads(uint32_t n) {
    std::lock_guard lock(state_->mutex);
    state_->readLimit = n;
}

void VirtualSerialDevice::clearLog() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
}

// ---- Driver side ----------------------------------------------------------

int VirtualSerialDevice::driverReadinessFd() const {
    return state_->readyFd; // fixed for the device's life
}

APIRET VirtualSerialDevice::driverOpen() {
    Notices n;
    APIRET rc;
    {
        std::lock_guard lock(state_->mutex);
        rc = state_->failOpenError;
        // The error is tested first, so a refused open is not counted and must not be matched by a
        // close. The count is compared before it is raised: only the step from 0 to 1 raises the
        // lines.
        if (rc == NO_ERROR && state_->openCount++ == 0) state_->setLines(true, true, n);
        state_->log.push_back(logEntry(DeviceLogEntry::Kind::Open));
        state_->log.back().result = rc;
    }
    // Called after the lock is released, so the callback may use the device, for example to inject
    // a reply, without deadlock.
    if (n.modemChanged && onModemControl) onModemControl(*this, n.dtr, n.rts);
    return rc;
}

// Must be called once for each successful driverOpen, or the count no longer tells which close is
// the last.
void VirtualSerialDevice::driverClose() {
    Notices n;
    {
        std::lock_guard lock(state_->mutex);
        if (--state_->openCount == 0) {
            state_->setLines(false, false, n);
            state_->breakOn = false;
        }
        state_->log.push_back(logEntry(DeviceLogEntry::Kind::Close));
    }
    if (n.modemChanged && onModemControl) onModemControl(*this, n.dtr, n.rts);
}

// An empty queue gives success with 0 bytes. With 10 bytes queued, a count of 8 and a limit of 3,
// the read returns 3 and leaves 7.
APIRET VirtualSerialDevice::driverRead(void* buffer, uint32_t count, uint32_t* done) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    DeviceLogEntry entry = logEntry(DeviceLogEntry::Kind::Read);
    entry.dataLength = count;
    *done = 0;
    // A forced error takes nothing from the queue, so the bytes are still there once the error is
    // lifted.
    if (s.failAllError != NO_ERROR) {
        entry.result = s.failAllError;
    } else {
        size_t n = std::min<size_t>(count, s.received.size());
        if (s.readLimit > 0) n = std::min<size_t>(n, s.readLimit);
        entry.data.assign(s.received.begin(), s.received.begin() + static_cast<ptrdiff_t>(n));
        s.received.erase(s.received.begin(), s.received.begin() + static_cast<ptrdiff_t>(n));
        s.updateReady();
        // The caller's buffer is filled from the log entry, so this has to happen before the entry
        // is moved into the log.
        std::copy(entry.data.begin(), entry.data.end(), static_cast<uint8_t*>(buffer));
        *done = static_cast<uint32_t>(n);
    }
    APIRET rc = entry.result;
    s.log.push_back(std::move(entry));
    return rc;
}

APIRET VirtualSerialDevice::driverWrite(const void* buffer, uint32_t count, uint32_t* done) {
    Notices n;
    APIRET rc;
    {
        std::lock_guard lock(state_->mutex);
        State& s = *state_;
        DeviceLogEntry entry = logEntry(DeviceLogEntry::Kind::Write);
        entry.dataLength = count;
        *done = 0;
        entry.result = s.failAllError;
        if (entry.result == NO_ERROR) {
            auto* p = static_cast<const uint8_t*>(buffer);
            entry.data.assign(p, p + count);
            s.written.insert(s.written.end(), p, p + count);
            // Copied because the entry is moved into the log while the callback still needs the
            // bytes after the lock is gone.
            n.written = entry.data;
            *done = count;
        }
        rc = entry.result;
        s.log.push_back(std::move(entry));
    }
    if (!n.written.empty() && onWrite) onWrite(*this, n.written);
    return rc;
}

APIRET VirtualSerialDevice::driverIoctl(uint32_t category, uint32_t function, void* param,
                                        uint32_t paramMax, uint32_t* paramLen, void* data,
                                        uint32_t dataMax, uint32_t* dataLen) {
    Notices n;
    APIRET rc = NO_ERROR;
    {
        std::lock_guard lock(state_->mutex);
        State& s = *state_;
        DeviceLogEntry entry = logEntry(DeviceLogEntry::Kind::IoCtl);
        entry.category = category;
        entry.function = function;
        auto* p = static_cast<const uint8_t*>(param);
        auto* d = static_cast<uint8_t*>(data);
        // Recorded before any check, so the log also shows the parameters of requests that are
        // then refused.
        if (p) entry.param.assign(p, p + paramMax);
        entry.paramLength = paramMax;
        entry.dataLength = dataMax;

        auto rule = s.failRules.find({category, function});
        // The error for everything wins over a rule for one request, and both win over the packet
        // check, so a forced error is returned even for badly shaped packets.
        if (s.failAllError != NO_ERROR)
            rc = s.failAllError;
        else if (rule != s.failRules.end())
            rc = rule->second;
        else
            rc = checkPackets(category, function, param, paramMax, data, dataMax);
        // act reads and writes the packets without looking at their lengths, so it may run only
        // after checkPackets has accepted them.
        if (rc == NO_ERROR) rc = s.act(category, function, p, d, n);
        entry.result = rc;
        s.log.push_back(std::move(entry));
    }
    if (rc == NO_ERROR) packetLengths(category, function, paramMax, paramLen, dataLen);
    if (n.modemChanged && onModemControl) onModemControl(*this, n.dtr, n.rts);
    return rc;
}

} // namespace os

// ---- Registration, through the layer's in-process driver hook ------------

namespace {

using DevicePtr = std::shared_ptr<os::VirtualSerialDevice>;

// Serves device and handle pointers alike, since both point to a heap-allocated DevicePtr.
os::VirtualSerialDevice& deviceOf(void* p) {
    return **static_cast<DevicePtr*>(p);
}

// The entries are matched by position, so their order must follow the members of OsDriver.
const OsDriver kVirtualDriver = {
    [](void* device, void** handle) -> APIRET {
        // Opened before anything is allocated, so a refused open leaves nothing to free. Each
        // handle then owns its own reference, which keeps the device alive until that handle
        // closes.
        if (APIRET rc = deviceOf(device).driverOpen()) return rc;
        *handle = new DevicePtr(*static_cast<DevicePtr*>(device));
        return NO_ERROR;
    },
    [](void* handle) {
        // Closed before the delete, which may drop the last reference and destroy the device.
        deviceOf(handle).driverClose();
        delete static_cast<DevicePtr*>(handle);
    },
    [](void* handle, void* buffer, uint32_t count, uint32_t* done) {
        return deviceOf(handle).driverRead(buffer, count, done);
    },
    [](void* handle, const void* buffer, uint32_t count, uint32_t* done) {
        return deviceOf(handle).driverWrite(buffer, count, done);
    },
    [](void* handle, uint32_t category, uint32_t function, void* param, uint32_t paramMax,
       void* data, uint32_t dataMax) {
        return deviceOf(handle).driverIoctl(category, function, param, paramMax, nullptr, data,
                                            dataMax, nullptr);
    },
    [](void* device) { delete static_cast<DevicePtr*>(device); },
    // No descriptor for an event loop; the wait polls the device's readiness signal.
    [](void* handle) { return deviceOf(handle).driverReadinessFd(); },
};

} // namespace

APIRET os::registerVirtualDevice(const std::string& name,
                                 std::shared_ptr<VirtualSerialDevice> device) {
    if (!device) return OsRegisterDriver(name.c_str(), nullptr, nullptr);
    // After a successful registration this reference is freed by the table's device-release entry;
    // after a failed one it is still ours and is deleted below.
    auto* held = new DevicePtr(std::move(device));
    APIRET rc = OsRegisterDriver(name.c_str(), &kVirtualDriver, held);
    if (rc != NO_ERROR) delete held;
    return rc;
}
