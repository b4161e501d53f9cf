// The file handle table and the file calls that work on an open handle
// (DosClose, DosRead, DosWrite, DosDevIOCtl, DosPeekNPipe).
//
// Every open handle has a count of the calls in flight on it. DosClose takes
// the handle out of the table at once (later calls get ERROR_INVALID_HANDLE),
// wakes the calls that are waiting on the device, and closes the device only
// once none of them is still running, so no request can reach a closed or
// reused descriptor.
//
// A read, write or request that fails for a reason the device may have
// gone for (not a bad argument, an unsupported request or a time-out) asks
// the device whether it has ended, and marks the handle gone if so (see
// readiness.cpp); a peek that finds a pipe closing marks it too. A handle
// already marked is asked no more, so a gone device costs nothing further.
#include "io/file_table.h"

#include "driver_model/driver_model.h"
#include "io/device.h"
#include "os_services.h"
#include "services/guarded.h"
#include "services/handle_table.h"
#include "services/immortal.h"
#include "services/threads.h"
#include "services/trace.h"

#include <atomic>
#include <condition_variable>
#include <sys/eventfd.h>
#include <unistd.h>

namespace os::detail {

namespace {

struct OpenFile {
    std::unique_ptr<Device> device;
    uint32_t access = OPEN_ACCESS_READWRITE;
    int wakeFd = -1;
    ReadMark readMark; // OsWaitReadable's "bytes wait in the owner's queue"

    // Calls in flight, and the closing bit DosClose sets: a call counts
    // itself in and out with one atomic step each and takes the mutex only
    // when it is the last one out of a closing handle.
    static constexpr uint32_t kClosing = 0x80000000u;
    std::atomic<uint32_t> calls{0};

    std::mutex mutex; // the close: waiting for the calls, closing the device
    std::condition_variable idle;
    bool deviceClosed = false;

    uint32_t inFlight() const { return calls.load() & ~kClosing; }

    ~OpenFile() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
    void closeDeviceOnce() {
        if (deviceClosed) return;
        deviceClosed = true;
        device->close();
    }
};

HandleTable<OpenFile>& files() {
    constinit static Immortal<HandleTable<OpenFile>> table;
    return table.value;
}

// Calls of this thread that are in flight on some handle. A DosClose made
// from inside such a call (a device callback) must not wait for itself.
OS_FAST_TLS thread_local int callsInFlightOnThisThread = 0;

// Holds one in-flight count on a handle for the length of one call.
class FileCall {
  public:
    explicit FileCall(HFILE handle) {
        auto f = files().find(handle);
        if (!f) return;
        uint32_t c = f->calls.load(std::memory_order_acquire);
        do {
            if (c & OpenFile::kClosing) return;
        } while (!f->calls.compare_exchange_weak(c, c + 1));
        file_ = std::move(f);
        ++callsInFlightOnThisThread;
    }
    ~FileCall() {
        if (!file_) return;
        --callsInFlightOnThisThread;
        if (file_->calls.fetch_sub(1) - 1 == OpenFile::kClosing) {
            std::lock_guard lock(file_->mutex);
            file_->idle.notify_all();
            // The closer could not wait (it was inside a call itself): the
            // last call out closes the device.
            file_->closeDeviceOnce();
        }
    }
    FileCall(const FileCall&) = delete;
    FileCall& operator=(const FileCall&) = delete;

    explicit operator bool() const { return static_cast<bool>(file_); }
    OpenFile* operator->() const { return file_.get(); }
    OpenFile& operator*() const { return *file_.get(); }

  private:
    HandleTable<OpenFile>::Ref file_;
};

// Whether a call's failure may mean that the device has gone: not a bad
// argument, an unsupported request, a time-out, lack of memory or a close
// from another thread.
bool mayMeanGone(APIRET rc) {
    switch (rc) {
    case NO_ERROR:
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
    case ERROR_TIMEOUT:
    case ERROR_NOT_ENOUGH_MEMORY:
        return false;
    default:
        return true;
    }
}

// Marks the handle gone if its device has ended (ENODEV says so at once).
void checkGone(HFILE handle, OpenFile& f, APIRET rc, const char* seenBy) {
    if (!f.readMark.gone())
        f.readMark.noteIfGone(handle, *f.device, seenBy, rc == ERROR_DEV_NOT_EXIST);
}

} // namespace

HFILE addFile(std::unique_ptr<Device> device, uint32_t accessMode) {
    auto f = makeSharedOrNull<OpenFile>();
    if (!f) {
        device->close();
        return 0;
    }
    f->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (f->wakeFd < 0) {
        device->close();
        return 0;
    }
    f->device = std::move(device);
    f->access = accessMode;
    HFILE h = files().add(f);
    if (h == 0) f->closeDeviceOnce();
    return h;
}

APIRET withOpenDevice(HFILE handle,
                      const std::function<APIRET(Device&, int wakeFd, ReadMark&)>& fn) {
    FileCall f(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    return fn(*f->device, f->wakeFd, f->readMark);
}

size_t openFileCount() {
    return files().size();
}

APIRET Device::ioctl(uint32_t, uint32_t, void*, uint32_t, void*, uint32_t) {
    return ERROR_NOT_SUPPORTED;
}

APIRET Device::peek(void*, uint32_t, uint32_t*, AVAILDATA*, uint32_t*) {
    return ERROR_NOT_SUPPORTED;
}

bool Device::hasEnded() {
    AVAILDATA avail{};
    uint32_t state = 0;
    return peek(nullptr, 0, nullptr, &avail, &state) == NO_ERROR && state == NP_STATE_CLOSING;
}

} // namespace os::detail

using namespace os::detail;

extern "C" {

APIRET DosClose(HFILE handle) {
    if (tracing()) return traceClose(handle);
    suspensionPoint();
    auto f = files().remove(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    std::unique_lock lock(f->mutex);
    f->calls.fetch_or(OpenFile::kClosing);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(f->wakeFd, &one, sizeof one);
    if (f->inFlight() > 0) f->device->wakeBlockedCalls();
    if (f->inFlight() > 0 && callsInFlightOnThisThread == 0)
        f->idle.wait(lock, [&] { return f->inFlight() == 0; });
    if (f->inFlight() == 0) f->closeDeviceOnce();
    return NO_ERROR;
}

APIRET DosRead(HFILE handle, void* buffer, uint32_t count, uint32_t* done) {
    if (tracing()) return traceRead(handle, buffer, count, done);
    suspensionPoint();
    if (done) *done = 0;
    FileCall f(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    if ((f->access & 0x7) == OPEN_ACCESS_WRITEONLY) return ERROR_ACCESS_DENIED;
    if (count > 0 && !buffer) return ERROR_INVALID_PARAMETER;
    uint32_t got = 0;
    APIRET rc = count == 0 ? APIRET{NO_ERROR} : f->device->read(buffer, count, &got, f->wakeFd);
    // A read that delivered nothing met the end of the stream, a failure or
    // a quiet line (a time-out); the device tells them apart.
    if (got == 0 && count > 0 && (rc == NO_ERROR || mayMeanGone(rc)))
        checkGone(handle, *f, rc, "DosRead");
    if (done) *done = got;
    return rc;
}

APIRET DosWrite(HFILE handle, const void* buffer, uint32_t count, uint32_t* done) {
    if (tracing()) return traceWrite(handle, buffer, count, done);
    suspensionPoint();
    if (done) *done = 0;
    FileCall f(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    if ((f->access & 0x7) == OPEN_ACCESS_READONLY) return ERROR_ACCESS_DENIED;
    if (count > 0 && !buffer) return ERROR_INVALID_PARAMETER;
    uint32_t put = 0;
    APIRET rc = count == 0 ? APIRET{NO_ERROR} : f->device->write(buffer, count, &put, f->wakeFd);
    if (mayMeanGone(rc)) checkGone(handle, *f, rc, "DosWrite");
    if (done) *done = put;
    return rc;
}

APIRET DosDevIOCtl(HFILE handle, uint32_t category, uint32_t function, void* param,
                   uint32_t paramMax, uint32_t* paramLen, void* data, uint32_t dataMax,
                   uint32_t* dataLen) {
    if (tracing())
        return traceIoctl(
            handle, category, function, param, paramMax, paramLen, data, dataMax, dataLen,
            checkPackets(category, function, param, paramMax, data, dataMax) == NO_ERROR);
    suspensionPoint();
    FileCall f(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    APIRET rc = f->device->ioctl(category, function, param, paramMax, data, dataMax);
    if (rc == NO_ERROR) packetLengths(category, function, paramMax, paramLen, dataLen);
    if (mayMeanGone(rc)) checkGone(handle, *f, rc, "DosDevIOCtl");
    return rc;
}

APIRET DosPeekNPipe(HPIPE handle, void* buffer, uint32_t bufferSize, uint32_t* bytesRead,
                    AVAILDATA* avail, uint32_t* state) {
    suspensionPoint();
    if (bytesRead) *bytesRead = 0;
    if (bufferSize > 0 && !buffer) return ERROR_INVALID_PARAMETER;
    FileCall f(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    uint32_t found = 0;
    APIRET rc = f->device->peek(buffer, bufferSize, bytesRead, avail, &found);
    if (state) *state = found;
    if (rc == NO_ERROR && found == NP_STATE_CLOSING)
        f->readMark.noteIfGone(handle, *f->device, "DosPeekNPipe", true);
    return rc;
}

uint32_t OsTestOpenHandleCount(void) {
    return static_cast<uint32_t>(openFileCount() + semaphoreCount() + liveThreadCount());
}

} // extern "C"
