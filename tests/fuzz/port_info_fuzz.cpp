// Fuzzes SetComPortInfo over port numbers, bit rates, parities, data and
// stop bits and pipe names (over-long ones and ones with ".." among them),
// a few calls per input, on an object whose COM1..COM8 and COM10..COM12 are
// virtual serial devices and whose pipe directory holds one listening pipe.
//
// After every call: the port is closed or open on the number asked for; a
// registered device opens whatever the line settings (a parity or stop-bits
// value with no code only skips the line-control request); a name that does
// not fit or climbs out opens nothing and leaves the device name as it was;
// port 9 opens nothing but a socket; the device name stays terminated within
// its 81 bytes; each device has exactly the object's handle open when it is
// the open port and none otherwise; no request reached a device while no
// handle was open on it; and no handle is left over.
#include "fuzz_support.h"
#include "unix_socket_peer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// The numbers with a virtual device behind them.
bool hasDevice(int32_t port) {
    return (port >= 1 && port <= 8) || (port >= 10 && port <= 12);
}

std::map<int32_t, std::shared_ptr<os::VirtualSerialDevice>> devices;
std::unique_ptr<testsupport::TempDir> pipeDir;
std::string listeningPath; // the socket of \PIPE\line

// Accepts every connection to \PIPE\line at once, keeping the latest, so
// that a pipe open never waits on a full backlog.
void acceptForever(int listener) {
    int current = -1;
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (current >= 0) ::close(current);
        current = fd;
    }
}

void startPipeServer() {
    pipeDir = std::make_unique<testsupport::TempDir>();
    setenv("COMPORT_PIPE_DIR", (pipeDir->path() + "/pipes").c_str(), 1);
    listeningPath = pipeDir->path() + "/pipes/line";
    ::mkdir((pipeDir->path() + "/pipes").c_str(), 0700);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", listeningPath.c_str());
    FUZZ_CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                   ::listen(listener, 64) == 0,
               "cannot listen at %s", listeningPath.c_str());
    std::thread(acceptForever, listener).detach();
}

int32_t pickPort(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
        return in.ConsumeIntegralInRange<int32_t>(1, 8);
    case 1:
        return in.ConsumeIntegralInRange<int32_t>(10, 12);
    case 2:
    case 3:
        return PIPE_PORT;
    case 4:
        return 0;
    default: {
        // Any number, but never one of the host's own serial ports: numbers
        // that would name /dev/ttyS12.. /dev/ttyS255 move out of that range.
        int32_t n = in.ConsumeIntegral<int32_t>();
        if (n >= 13 && n <= 256) n += 100000;
        return n;
    }
    }
}

// A random name must never reach the host's own devices: an absolute path
// is moved into the temporary directory (with no way back up), and a COMn
// name (a serial device when the port asked for is not 9) loses its prefix. Names under \PIPE\ stay
// as they are: keeping them inside the pipe directory is the services layer's own work, and under
// test here.
std::string confined(std::string name) {
    if (!name.empty() && name[0] == '/') {
        for (size_t at; (at = name.find("..")) != std::string::npos;)
            name.replace(at, 2, "__");
        return pipeDir->path() + name;
    }
    if (strncasecmp(name.c_str(), "com", 3) == 0) return "x" + name;
    return name;
}

std::string pickPipeName(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
        return "\\PIPE\\line";
    case 1:
        return "\\pipe\\.\\line";
    case 2:
        return listeningPath;
    case 3:
        return "\\PIPE\\..\\pipes\\line";
    case 4:
        return "\\PIPE\\" + std::string(in.ConsumeIntegralInRange<size_t>(70, 200), 'n');
    default:
        return confined(in.ConsumeRandomLengthString(300));
    }
}

bool climbsOut(const std::string& name) {
    // A ".." component anywhere after the prefix.
    std::string part;
    for (size_t i = 0; i <= name.size(); ++i) {
        const char c = i < name.size() ? name[i] : '\0';
        if (c == '\\' || c == '/' || c == '\0') {
            if (part == "..") return true;
            part.clear();
        } else {
            part += c;
        }
    }
    return false;
}

bool isPipeName(const std::string& name) {
    return strncasecmp(name.c_str(), "\\PIPE\\", 6) == 0;
}

// Whether name stands for a Unix-domain socket.
bool isSocket(const std::string& name) {
    char path[4096] = {};
    struct stat st {};
    return OsResolveDeviceName(name.c_str(), path, sizeof path) == NO_ERROR &&
           ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Handles open on each device as far as its log has been read.
std::map<int32_t, int> openHandles;

// No request reached a device while it had no handle open.
void auditDevices() {
    for (auto& [number, dev] : devices) {
        int& open = openHandles[number];
        for (const os::DeviceLogEntry& e : dev->log()) {
            if (e.kind == os::DeviceLogEntry::Kind::Open) {
                if (e.result == NO_ERROR) ++open;
            } else if (e.kind == os::DeviceLogEntry::Kind::Close) {
                --open;
                FUZZ_CHECK(open >= 0, "COM%d closed more often than opened", number);
            } else {
                FUZZ_CHECK(open > 0, "a request reached COM%d with no handle open", number);
            }
        }
        dev->clearLog();
    }
}

uint32_t baseHandles = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (int32_t n = 1; n <= 12; ++n)
        if (hasDevice(n)) devices[n] = fuzz::registerDevice("COM" + std::to_string(n));
    startPipeServer();
    fuzz::ProcessPort::instance().start([](ComPort* port) {
        ComPort_SetComPortInfo(port, 1, 9600, 0, 8, 1, "");
        ComPort_SetComPortInfo(port, PIPE_PORT, 0, 0, 8, 1, "\\PIPE\\line");
        FUZZ_CHECK(ComPort_IsOpen(port) == PIPE_PORT, "the pipe did not open");
        ComPort_ClosePort(port);
    });
    baseHandles = OsTestOpenHandleCount();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    fuzz::ProcessPort& p = fuzz::ProcessPort::instance();
    ComPortData* d = p.data;

    const int calls = in.ConsumeIntegralInRange<int>(1, 5);
    for (int call = 0; call < calls && in.remaining_bytes() > 0; ++call) {
        const int32_t port = pickPort(in);
        const uint32_t bitRate = in.ConsumeBool() ? 9600u : in.ConsumeIntegral<uint32_t>();
        const int32_t parity = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, 4)
                                                : in.ConsumeIntegral<int32_t>();
        const int32_t dataBits = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(5, 8)
                                                  : in.ConsumeIntegral<int32_t>();
        const int32_t stopBits = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(1, 2)
                                                  : in.ConsumeIntegral<int32_t>();
        const bool nullName = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const std::string given = pickPipeName(in);
        // What the class reads of it: a C string ends at its first NUL.
        const std::string name = given.c_str();

        const std::string nameBefore(d->deviceName, strnlen(d->deviceName, sizeof d->deviceName));
        ComPort_SetComPortInfo(p.port, port, bitRate, parity, dataBits, stopBits,
                               nullName ? nullptr : given.c_str());
        const int32_t open = ComPort_IsOpen(p.port);

        FUZZ_CHECK(memchr(d->deviceName, '\0', sizeof d->deviceName) != nullptr,
                   "deviceName lost its terminator");
        FUZZ_CHECK(open == 0 || open == port, "open on %d after asking for %d", open, port);
        if (hasDevice(port)) {
            FUZZ_CHECK(open == port, "COM%d did not open", port);
        } else if (port == PIPE_PORT && (nullName || name.size() > 80)) {
            FUZZ_CHECK(open == 0, "a pipe name that does not fit opened");
            FUZZ_CHECK(std::string(d->deviceName) == nameBefore, "the device name changed");
        } else if (port == PIPE_PORT && isPipeName(name) && climbsOut(name)) {
            FUZZ_CHECK(open == 0, "a pipe name climbing out opened: %s", name.c_str());
        } else if (port == PIPE_PORT && open == PIPE_PORT) {
            FUZZ_CHECK(isSocket(name), "port 9 opened %s, which is no socket", name.c_str());
        } else if (port != PIPE_PORT && port != 0) {
            FUZZ_CHECK(open == 0, "COM%d opened without a device", port);
        }

        for (auto& [number, dev] : devices)
            FUZZ_CHECK(dev->openCount() == (open == number ? 1 : 0),
                       "COM%d has %d handles open, the open port is %d", number, dev->openCount(),
                       open);
        FUZZ_CHECK(OsTestOpenHandleCount() == baseHandles + (open != 0 ? 1u : 0u),
                   "%u handles open, %u expected", OsTestOpenHandleCount(),
                   baseHandles + (open != 0 ? 1u : 0u));
        auditDevices();
    }
    ComPort_ClosePort(p.port);
    auditDevices();
    FUZZ_CHECK(OsTestOpenHandleCount() == baseHandles, "a handle outlived ClosePort");
    return 0;
}
