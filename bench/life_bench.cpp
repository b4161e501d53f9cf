// A port's life: its open and close, and the object's end, each beside the
// same work done with plain system calls and threads.
#include "lib_port.h"
#include "measurements.h"
#include "os_services.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace bench {

namespace {

constexpr int kPortNumber = 3; // COM3: its settings are saved before the open, restored after

double msToRun(const std::function<void()>& f) {
    double t = nowSeconds();
    f();
    return (nowSeconds() - t) * 1e3;
}

// What a program that opens a serial port itself does: open, raw 115200 8N1, close.
void posixOpenClose(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw Failure("open " + path + " failed");
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    close(fd);
}

} // namespace

void measureOpenClose(int times, Reporter& r) {
    quietNotices();
    PtyPair pty = openPty();
    if (OsRegisterDevicePath("COM3", pty.slavePath.c_str()) != NO_ERROR)
        throw Failure("OsRegisterDevicePath COM3 failed");
    LibObject object;
    std::vector<double> lib, posix;
    for (int i = 0; i < times; ++i) {
        posix.push_back(msToRun([&] { posixOpenClose(pty.slavePath); }));
        lib.push_back(msToRun([&] {
            ComPort_SetComPortInfo(object.get(), kPortNumber, 115200, 0, 8, 1, "");
            if (ComPort_IsOpen(object.get()) != kPortNumber) throw Failure("COM3 did not open");
            ComPort_ClosePort(object.get());
        }));
    }
    r.set("lib_ms", median(lib));
    r.set("posix_ms", median(posix));
}

void measureExit(int times, Reporter& r) {
    quietNotices();
    PtyPair pty = openPty();
    if (OsRegisterDevicePath("COM10", pty.slavePath.c_str()) != NO_ERROR)
        throw Failure("OsRegisterDevicePath COM10 failed");
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> phase(0.0, 0.1);
    std::vector<double> lib, posix;
    for (int i = 0; i < times; ++i) {
        ComPort* port = ComPortNew();
        if (!port) throw Failure("ComPortNew returned null");
        ComPort_OS2COMInit(port);
        ComPort_SetComPortInfo(port, 10, 115200, 0, 8, 1, "");
        if (ComPort_IsOpen(port) != 10) throw Failure("COM10 did not open");
        sleepSeconds(phase(rng)); // anywhere in the reader's cycle
        lib.push_back(msToRun([&] { ComPort_OS2COMExit(port); }));
        SOMObject_somFree(port);

        // The kernel's way: a thread in a 100 ms timed wait, told to stop and joined.
        Fd fd = openSlave(pty.slavePath);
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
        std::thread waiter([&] {
            std::unique_lock lock(m);
            while (!stop)
                cv.wait_for(lock, std::chrono::milliseconds(100));
        });
        sleepSeconds(phase(rng));
        posix.push_back(msToRun([&] {
            {
                std::lock_guard lock(m);
                stop = true;
            }
            cv.notify_one();
            waiter.join();
            fd.reset();
        }));
    }
    r.set("lib_ms", median(lib));
    r.set("posix_ms", median(posix));
}

} // namespace bench
