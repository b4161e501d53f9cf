// The in-process simulated serial port: the driver model's state and
// answers, a receive queue, the written "line", fault rules and a log of
// every request.
//
// Writes always complete at once and go to the written buffer (the "line");
// so flushing output has nothing to discard, and the XOFF-held state is only
// what the transmit status reports. Reads take what is queued and never
// wait. Opening raises DTR and RTS and the last close drops them, as a
// Linux serial driver does.
#include "virtual_serial.h"

#include "driver_model/driver_model.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <sys/eventfd.h>
#include <unistd.h>

namespace os {

using namespace os::detail;

namespace {

// Callbacks to run once the device's lock is released.
struct PendingCallbacks {
    bool modemChanged = false;
    ModemLines lines; // the lines as they were set, for onModemControl
    std::vector<uint8_t> written;

    // A change stays recorded once seen, while the lines are those set last.
    void linesSet(bool changed, ModemLines now) {
        modemChanged = modemChanged || changed;
        lines = now;
    }
};

// Must be called with the device's mutex released: the virtual modem's handler calls
// setModemInputs() and injectReceived(), which take that mutex, and it is not recursive. The lines
// come from pending, not from the device, since another thread may have changed them meanwhile.
void runModemControl(VirtualSerialDevice& device, const PendingCallbacks& pending) {
    if (pending.modemChanged && device.onModemControl)
        device.onModemControl(device, pending.lines.dtr, pending.lines.rts);
}

DeviceLogEntry logEntry(DeviceLogEntry::Kind kind) {
    DeviceLogEntry e;
    e.kind = kind;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    e.stampNs = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    return e;
}

} // namespace

// The port's settings as the serial core keeps them, plus what only this
// device has: the queues, the fault rules and the log.
struct VirtualSerialDevice::State : KeptSerialPort {
    mutable std::mutex mutex; // all of it
    std::deque<uint8_t> received;
    std::vector<uint8_t> written;
    // Keyed by category and function; consulted for device control requests and not for reads or
    // writes.
    std::map<std::pair<uint32_t, uint32_t>, APIRET> failRules;
    APIRET failAllError = NO_ERROR;
    APIRET failOpenError = NO_ERROR;
    // Zero means no limit.
    uint32_t readLimit = 0;
    std::vector<DeviceLogEntry> log;
    // Successful opens not yet closed: the first raises DTR and RTS, the last close drops them.
    int openCount = 0;
    // Readable while received bytes wait: what OsWaitReadable polls.
    int readyFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Mirrors whether the eventfd's counter is above zero, so the descriptor is touched only when
    // the queue turns empty or non-empty.
    bool readySignalled = false;

    ~State() {
        if (readyFd >= 0) ::close(readyFd);
    }
    // Called under the lock after every change of the receive queue.
    void updateReady() {
        // Nothing to do while the signal already matches the queue. After two injections in a row
        // the first has written 1 and the second returns here; the read that empties the queue
        // takes the 1 back. The counter so never passes 1, and one read clears it.
        if (readyFd < 0 || readySignalled == !received.empty()) return;
        uint64_t v = 1;
        [[maybe_unused]] ssize_t n =
            readySignalled ? ::read(readyFd, &v, sizeof v) : ::write(readyFd, &v, sizeof v);
        readySignalled = !readySignalled;
    }

    void setLines(ModemLines lines, PendingCallbacks& pending) {
        // Qualified because this member hides the function of the same name in os::detail.
        pending.linesSet(os::detail::setLines(state, lines), lines);
    }

    // The core's settings in memory, and this device's receive queue.
    static const SerialOps& ops() {
        // Built once, on first use, as a copy of the core's table with two entries replaced. The
        // casts to State hold because driverIoctl() passes its own State along with this table.
        static const SerialOps table = [] {
            SerialOps o = kKeptStateOps;
            o.getInQueueCount = [](SerialPort& p, size_t& waiting) {
                // Takes no lock: it runs inside driverIoctl(), which already holds the mutex, and
                // locking again would deadlock. The same goes for the flush below.
                waiting = static_cast<State&>(p).received.size();
                return APIRET{NO_ERROR};
            };
            o.flush = [](SerialPort& p, SerialQueue queue) {
                // Writes reach the line at once, so output has nothing to discard.
                if (queue == SerialQueue::Input) {
                    auto& s = static_cast<State&>(p);
                    s.received.clear();
                    // Without this the descriptor would stay readable with nothing left to read.
                    s.updateReady();
                }
                return APIRET{NO_ERROR};
            };
            return o;
        }();
        return table;
    }
};

VirtualSerialDevice::VirtualSerialDevice() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, as the unique_ptr needs the full type to delete it.
VirtualSerialDevice::~VirtualSerialDevice() = default;

void VirtualSerialDevice::injectReceived(const void* bytes, size_t count) {
    auto* p = static_cast<const uint8_t*>(bytes);
    std::lock_guard lock(state_->mutex);
    // Appended and signalled under one lock, so a waiter is not woken before the bytes are there.
    state_->received.insert(state_->received.end(), p, p + count);
    state_->updateReady();
}

std::vector<uint8_t> VirtualSerialDevice::takeWritten() {
    std::lock_guard lock(state_->mutex);
    std::vector<uint8_t> out;
    // Swapping hands the bytes over without copying and leaves the buffer empty, so each byte is
    // returned once.
    out.swap(state_->written);
    return out;
}

size_t VirtualSerialDevice::receiveQueueCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->received.size();
}

void VirtualSerialDevice::setModemInputs(uint8_t bits) {
    std::lock_guard lock(state_->mutex);
    // Replaces every input bit: a line missing from bits goes off. No callback runs for it.
    state_->state.modemInputs = bits;
}

// Each getter returns a copy made under the lock, so a caller's log or DCB is a snapshot that
// later requests do not alter.
#define VSD_GETTER(type, name, field)                                                              \
    type VirtualSerialDevice::name() const {                                                       \
        std::lock_guard lock(state_->mutex);                                                       \
        return state_->field;                                                                      \
    }
VSD_GETTER(uint8_t, modemInputs, state.modemInputs)
VSD_GETTER(bool, dtr, state.lines.dtr)
VSD_GETTER(bool, rts, state.lines.rts)
VSD_GETTER(bool, breakOn, state.breakOn)
VSD_GETTER(DCBINFO, dcb, state.dcb)
VSD_GETTER(uint32_t, bitRate, state.bitRate)
VSD_GETTER(int, openCount, openCount)
VSD_GETTER(std::vector<DeviceLogEntry>, log, log)
#undef VSD_GETTER

LINECONTROL VirtualSerialDevice::lineControl() const {
    std::lock_guard lock(state_->mutex);
    LINECONTROL l = state_->state.line;
    // The break flag comes from the live break state, whatever the stored line settings hold.
    l.fTransBreak = state_->state.breakOn ? 1 : 0;
    return l;
}

void VirtualSerialDevice::setXoffHeld(bool held) {
    std::lock_guard lock(state_->mutex);
    state_->state.xoffHeld = held;
}

void VirtualSerialDevice::failRequest(uint32_t category, uint32_t function, APIRET error) {
    std::lock_guard lock(state_->mutex);
    // NO_ERROR lifts the rule instead of storing one, so the request is handled normally again.
    if (error == NO_ERROR)
        state_->failRules.erase({category, function});
    else
        state_->failRules[{category, function}] = error;
}

void VirtualSerialDevice::failAll(APIRET error) {
    std::lock_guard lock(state_->mutex);
    // Applies to reads, writes and control requests; opens look at failOpenError instead.
    state_->failAllError = error;
}

void VirtualSerialDevice::failOpen(APIRET error) {
    std::lock_guard lock(state_->mutex);
    state_->failOpenError = error;
}

void VirtualSerialDevice::limitReads(uint32_t n) {
    std::lock_guard lock(state_->mutex);
    // With a limit of 3 and ten bytes queued, a read of 8 returns 3 and leaves seven.
    state_->readLimit = n;
}

void VirtualSerialDevice::clearLog() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
}

// ---- Driver side ----------------------------------------------------------

int VirtualSerialDevice::driverReadinessFd() const {
    // Read without the lock, since nothing changes it between construction and destruction; it is
    // -1 if the eventfd could not be made.
    return state_->readyFd; // fixed for the device's life
}

APIRET VirtualSerialDevice::driverOpen() {
    PendingCallbacks pending;
    APIRET rc;
    {
        std::lock_guard lock(state_->mutex);
        rc = state_->failOpenError;
        // The order of the test matters: a refused open does not raise the count, so it must not
        // be matched by a driverClose(). Only the step from 0 to 1 sets the lines.
        if (rc == NO_ERROR && state_->openCount++ == 0) state_->setLines({true, true}, pending);
        state_->log.push_back(logEntry(DeviceLogEntry::Kind::Open));
        // Refused opens are logged too, with their error.
        state_->log.back().result = rc;
    }
    runModemControl(*this, pending);
    return rc;
}

void VirtualSerialDevice::driverClose() {
    PendingCallbacks pending;
    {
        std::lock_guard lock(state_->mutex);
        // Expects an earlier successful open. Closing one of two handles leaves the lines and any
        // break as they are.
        if (--state_->openCount == 0) {
            state_->setLines({false, false}, pending);
            state_->state.breakOn = false;
        }
        state_->log.push_back(logEntry(DeviceLogEntry::Kind::Close));
    }
    runModemControl(*this, pending);
}

APIRET VirtualSerialDevice::driverRead(void* buffer, uint32_t count, uint32_t* done) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    DeviceLogEntry entry = logEntry(DeviceLogEntry::Kind::Read);
    entry.dataLength = count;
    *done = 0;
    // An injected failure leaves the queue as it was, so the bytes can still be read once the
    // fault is lifted.
    if (s.failAllError != NO_ERROR) {
        entry.result = s.failAllError;
    } else {
        // The smallest of the buffer size, the bytes waiting and the limit. An empty queue gives 0
        // bytes with NO_ERROR, not a wait.
        size_t n = std::min<size_t>(count, s.received.size());
        if (s.readLimit > 0) n = std::min<size_t>(n, s.readLimit);
        // Copied into the log entry first; the caller's buffer is then filled from there, as the
        // queue has already let go of the bytes.
        entry.data.assign(s.received.begin(), s.received.begin() + static_cast<ptrdiff_t>(n));
        s.received.erase(s.received.begin(), s.received.begin() + static_cast<ptrdiff_t>(n));
        s.updateReady();
        std::copy(entry.data.begin(), entry.data.end(), static_cast<uint8_t*>(buffer));
        *done = static_cast<uint32_t>(n);
    }
    // Taken out before the entry is moved into the log.
    APIRET rc = entry.result;
    s.log.push_back(std::move(entry));
    return rc;
}

APIRET VirtualSerialDevice::driverWrite(const void* buffer, uint32_t count, uint32_t* done) {
    PendingCallbacks pending;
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
            // A copy of its own, because the entry moves into the log and the callback runs after
            // the lock is gone.
            pending.written = entry.data;
            *done = count;
        }
        rc = entry.result;
        s.log.push_back(std::move(entry));
    }
    // Runs on the writer's thread with the mutex released, so the handler may inject an answer
    // into this same device; what it injects is queued before the write returns. Failed and empty
    // writes do not call it.
    if (!pending.written.empty() && onWrite) onWrite(*this, pending.written);
    return rc;
}

APIRET VirtualSerialDevice::driverIoctl(uint32_t category, uint32_t function, void* param,
                                        uint32_t paramMax, uint32_t* paramLen, void* data,
                                        uint32_t dataMax, uint32_t* dataLen) {
    PendingCallbacks pending;
    APIRET rc = NO_ERROR;
    {
        std::lock_guard lock(state_->mutex);
        State& s = *state_;
        DeviceLogEntry entry = logEntry(DeviceLogEntry::Kind::IoCtl);
        entry.category = category;
        entry.function = function;
        auto* p = static_cast<const uint8_t*>(param);
        // Recorded before the request runs, so the log holds what the caller passed in. A null
        // param leaves the bytes empty, while paramLength still shows the size given.
        if (p) entry.param.assign(p, p + paramMax);
        entry.paramLength = paramMax;
        entry.dataLength = dataMax;

        auto rule = s.failRules.find({category, function});
        // The general fault outranks a rule for the single request, and either one keeps the
        // request from reaching the port's state.
        if (s.failAllError != NO_ERROR) {
            rc = s.failAllError;
        } else if (rule != s.failRules.end()) {
            rc = rule->second;
        } else {
            // Cleared so that it reports the changes of this request alone; an old change would
            // fire onModemControl again.
            s.changed = {};
            rc = serialRequest(State::ops(), s, category, function, param, paramMax, data, dataMax);
            pending.linesSet(s.changed.lines, s.state.lines);
        }
        entry.result = rc;
        s.log.push_back(std::move(entry));
    }
    // The lengths are filled in only for a request that succeeded.
    if (rc == NO_ERROR) packetLengths(category, function, paramMax, paramLen, dataLen);
    runModemControl(*this, pending);
    return rc;
}

} // namespace os

// ---- Registration, through the layer's in-process driver hook ------------

namespace {

using DevicePtr = std::shared_ptr<os::VirtualSerialDevice>;

// Works for a registered device and for an open handle alike, since both are pointers to a
// DevicePtr on the heap.
os::VirtualSerialDevice& deviceOf(void* p) {
    return **static_cast<DevicePtr*>(p);
}

// Adapts the C driver table to the device's methods. Each open handle owns its own DevicePtr, so a
// device whose name has been given up lives on until its last handle closes.
const OsDriver kVirtualDriver = {
    [](void* device, void** handle) -> APIRET {
        // On failure it leaves before a handle is allocated, so there is nothing to free.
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
    // A null device withdraws the name.
    if (!device) return OsRegisterDriver(name.c_str(), nullptr, nullptr);
    auto* held = new DevicePtr(std::move(device));
    APIRET rc = OsRegisterDriver(name.c_str(), &kVirtualDriver, held);
    // On success the reference stays with the registration and is freed by the table's delete
    // function; after a refusal it is still ours.
    if (rc != NO_ERROR) delete held;
    return rc;
}
