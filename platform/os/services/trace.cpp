// The request trace: one line per open, close, read, write and driver
// request, and one at the moment a handle's device is found gone, to
// standard error (COMPORT_TRACE=1) or to a program's hook.
//
// Each entry point starts with `if (tracing()) return traceX(...)`: while
// tracing is off that is one relaxed load. traceX makes the same call again
// with this thread marked as inside it, so the call runs untraced once, and
// then writes what went in and what came out.
#include "services/trace.h"

#include "os_services.h"
#include "services/environment.h"
#include "services/immortal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace os::detail {

std::atomic<bool> traceActive{false};

namespace {

OS_FAST_TLS thread_local bool insideTracedCall = false;

std::mutex traceMutex; // the hook and the handle names
PFNTRACE traceHook = nullptr;
void* traceContext = nullptr;

bool environmentWantsTrace() {
    const char* v = environmentValue("COMPORT_TRACE");
    return v && std::strcmp(v, "0") != 0;
}

// Read once, when the library is loaded.
[[gnu::constructor]] void readTraceEnvironment() {
    traceActive.store(environmentWantsTrace(), std::memory_order_relaxed);
}

// "COM1 (/dev/ttyS0)" for each handle opened while tracing.
std::unordered_map<HFILE, std::string>& handleNames() {
    static Immortal<std::unordered_map<HFILE, std::string>> names;
    return names.value;
}

class InsideCall {
  public:
    InsideCall() : saved_(insideTracedCall) { insideTracedCall = true; }
    ~InsideCall() { insideTracedCall = saved_; }
    InsideCall(const InsideCall&) = delete;
    InsideCall& operator=(const InsideCall&) = delete;

  private:
    bool saved_;
};

// Runs call once untraced; its result and the errno it left.
struct Outcome {
    APIRET rc;
    int err;
};
template <typename Call>
Outcome untraced(Call call) {
    InsideCall inside;
    errno = 0;
    APIRET rc = call();
    return {rc, errno};
}

constexpr uint32_t kHexLimit = 64; // bytes shown of one packet or buffer

std::string hex(const void* bytes, uint32_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t shown = count < kHexLimit ? count : kHexLimit;
    for (uint32_t i = 0; i < shown; ++i) {
        if (i) out += ' ';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xF];
    }
    if (count > shown) out += " ... (" + std::to_string(count) + " bytes)";
    return out.empty() ? "-" : out;
}

std::string nameOf(HFILE handle) {
    std::lock_guard lock(traceMutex);
    auto it = handleNames().find(handle);
    std::string h = "handle " + std::to_string(handle);
    return it == handleNames().end() ? h : h + " " + it->second;
}

// The result and its text, and the system's reason when the call failed.
std::string describe(Outcome o) {
    std::string out = std::to_string(o.rc) + " " + OsErrorText(o.rc);
    if (o.rc != NO_ERROR && o.err != 0) out += " (errno " + std::string(std::strerror(o.err)) + ")";
    return out;
}

// The hook runs outside the lock and untraced, so that it may itself use
// the layer (write the line to a port or a pipe, say).
void emit(const std::string& line) {
    PFNTRACE hook;
    void* context;
    {
        std::lock_guard lock(traceMutex);
        hook = traceHook;
        context = traceContext;
    }
    if (hook) {
        InsideCall inside;
        hook(line.c_str(), context);
        return;
    }
    std::fprintf(stderr, "comport trace: %s\n", line.c_str());
}

} // namespace

bool traceOutermostCall() {
    return !insideTracedCall;
}

APIRET traceOpen(const char* name, HFILE* handle, uint32_t* action, uint32_t openFlags,
                 uint32_t openMode) {
    Outcome o =
        untraced([&] { return DosOpen(name, handle, action, 0, 0, openFlags, openMode, nullptr); });
    char path[4096] = "?";
    if (name) OsResolveDeviceName(name, path, sizeof path);
    std::string what = std::string(name ? name : "(null)") + " (" + path + ")";
    std::string line = "DosOpen " + what;
    if (o.rc == NO_ERROR) {
        line += " -> handle " + std::to_string(*handle);
        std::lock_guard lock(traceMutex);
        handleNames()[*handle] = what;
    }
    emit(line + ": " + describe(o));
    return o.rc;
}

APIRET traceClose(HFILE handle) {
    std::string who = nameOf(handle);
    Outcome o = untraced([&] { return DosClose(handle); });
    {
        std::lock_guard lock(traceMutex);
        handleNames().erase(handle);
    }
    emit("DosClose " + who + ": " + describe(o));
    return o.rc;
}

APIRET traceRead(HFILE handle, void* buffer, uint32_t count, uint32_t* done) {
    uint32_t got = 0;
    Outcome o = untraced([&] { return DosRead(handle, buffer, count, &got); });
    if (done) *done = got;
    emit("DosRead " + nameOf(handle) + " count " + std::to_string(count) + " -> " +
         std::to_string(got) + " [" + hex(buffer, got) + "]: " + describe(o));
    return o.rc;
}

APIRET traceWrite(HFILE handle, const void* buffer, uint32_t count, uint32_t* done) {
    uint32_t put = 0;
    Outcome o = untraced([&] { return DosWrite(handle, buffer, count, &put); });
    if (done) *done = put;
    emit("DosWrite " + nameOf(handle) + " [" + (buffer ? hex(buffer, count) : "-") + "] -> " +
         std::to_string(put) + ": " + describe(o));
    return o.rc;
}

APIRET traceIoctl(HFILE handle, uint32_t category, uint32_t function, void* param,
                  uint32_t paramMax, uint32_t* paramLen, void* data, uint32_t dataMax,
                  uint32_t* dataLen, bool shapely) {
    std::string in = shapely ? hex(param, paramMax) : "(packets of the wrong shape)";
    Outcome o = untraced([&] {
        return DosDevIOCtl(handle, category, function, param, paramMax, paramLen, data, dataMax,
                           dataLen);
    });
    char request[32];
    std::snprintf(request, sizeof request, "0x%02x/0x%02x", category, function);
    std::string out = shapely && o.rc == NO_ERROR ? hex(data, dataMax) : "-";
    emit("DosDevIOCtl " + nameOf(handle) + " " + request + " param [" + in + "] data [" + out +
         "]: " + describe(o));
    return o.rc;
}

void traceNetwork(const std::string& line) {
    emit("network " + line);
}

void traceGone(HFILE handle, const char* seenBy) {
    emit("device gone: " + nameOf(handle) + " (seen by " + seenBy + ")");
}

} // namespace os::detail

extern "C" void OsSetTraceHook(PFNTRACE hook, void* context) {
    using namespace os::detail;
    std::lock_guard lock(traceMutex);
    traceHook = hook;
    traceContext = context;
    traceActive.store(hook != nullptr || environmentWantsTrace(), std::memory_order_relaxed);
}
